/*
 * Checks the background log writer: queued text comes out once, in order and flushed line by line,
 * and start, drain and shutdown treat pending lines as promised. Some tests write to real files;
 * others use a recording stream that can hold the writer thread inside a write, which makes the
 * timing between test and writer predictable. A test usually starts the writer on a stream, queues
 * text, shuts the writer down and only then compares the output. The writer is global, so the
 * fixture shuts it down after each test.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "arch/logwriter.h"
#include "support/testsupport.h"

namespace {

// A stdio stream that records every write it receives. Fully buffered, so each fflush of the
// writer shows up as exactly one recorded chunk. A write that holds `blockOn` waits until
// release().
class RecordingOutput {
public:
    explicit RecordingOutput(std::string blockOn = "") : mBlockOn(std::move(blockOn))
    {
        // Only a write function is supplied. With no close function, closing the stream just
        // flushes it and leaves this object alone.
        cookie_io_functions_t io = {nullptr, &RecordingOutput::write, nullptr, nullptr};
        mFile = ::fopencookie(this, "w", io);
        // The 1 MiB buffer is far larger than the lines queued here, so stdio does not split one
        // or pass it on before the flush.
        std::setvbuf(mFile, nullptr, _IOFBF, 1 << 20);
    }
    FILE* file() const { return mFile; }

    // Returns a copy made under the lock, since the writer thread may still be adding chunks.
    std::vector<std::string> chunks()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mChunks;
    }
    // On return the writer thread is held inside its write, so text queued from now on must wait
    // behind it.
    void waitUntilBlocked()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mCond.wait(lock, [this] { return mBlocked; });
    }
    // The flag stays set, so a later write that holds the same text passes without waiting.
    void release()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mReleased = true;
        mCond.notify_all();
    }
    bool released()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReleased;
    }
    // Run on the writer thread inside each write, before it is recorded.
    void (*onWrite)(const std::string&) = nullptr;

private:
    // stdio calls this on the thread that flushes, with the object as cookie. The callback runs
    // before the lock is taken, so a slow one does not block the test thread.
    static ssize_t write(void* cookie, const char* data, size_t size)
    {
        auto* self = static_cast<RecordingOutput*>(cookie);
        std::string chunk(data, size);
        if (self->onWrite)
            self->onWrite(chunk);
        std::unique_lock<std::mutex> lock(self->mMutex);
        if (!self->mBlockOn.empty() && chunk.find(self->mBlockOn) != std::string::npos) {
            self->mBlocked = true;
            self->mCond.notify_all();
            // Waiting gives the mutex up, so release(), released() and chunks() can be called
            // while the write is held.
            self->mCond.wait(lock, [self] { return self->mReleased; });
        }
        self->mChunks.push_back(chunk);
        // Reporting the full size tells stdio that all was written; a smaller count would be taken
        // as an error.
        return static_cast<ssize_t>(size);
    }

    FILE* mFile;
    std::string mBlockOn;
    std::mutex mMutex;
    std::condition_variable mCond;
    std::vector<std::string> mChunks;
    bool mBlocked = false;
    bool mReleased = false;
};

class LogWriterTest : public ::testing::Test {
protected:
    // Ends the writer when a failed assertion leaves a test early. It runs after the locals of the
    // test body are gone, so tests with a RecordingOutput call shutdown themselves while the
    // stream's cookie still exists.
    void TearDown() override { w4::LogWriter::shutdown(); }
};

TEST_F(LogWriterTest, LinesFromManyThreadsArriveOnceEachInOrderEachFlushed)
{
    RecordingOutput out;
    w4::LogWriter::start(out.file());
    constexpr int THREADS = 4;
    constexpr int LINES = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t] {
            // The %s and %n in the text must arrive unchanged, which shows that queued text is not
            // used as a format.
            for (int i = 0; i < LINES; ++i)
                EXPECT_TRUE(w4::LogWriter::queue("t" + std::to_string(t) + " " +
                                                 std::to_string(i) + " %s %n\n"));
        });
    }
    for (auto& t : threads)
        t.join();
    w4::LogWriter::shutdown();

    std::vector<std::string> chunks = out.chunks();
    // 4 * 500 = 2000 chunks, one per line, since lines flushed together would be recorded as one
    // chunk.
    ASSERT_EQ(size_t(THREADS * LINES), chunks.size());
    // The next number expected from each thread. Threads may interleave freely, but the lines of
    // one thread must neither swap, repeat nor go missing.
    int next[THREADS] = {};
    for (const std::string& chunk : chunks) {
        int t = -1, i = -1;
        ASSERT_EQ(2, std::sscanf(chunk.c_str(), "t%d %d", &t, &i)) << chunk;
        ASSERT_TRUE(t >= 0 && t < THREADS);
        EXPECT_EQ(next[t], i) << "thread " << t;
        next[t] = i + 1;
        // Cuts off the two numbers: for "t0 12 %s %n" the first space is at 2, the number has 2
        // digits, and 2 + 2 + 1 = 5 is where the rest begins.
        EXPECT_EQ(" %s %n\n", chunk.substr(chunk.find(' ', 1) + std::to_string(i).size() + 1));
    }
}

TEST_F(LogWriterTest, StartOnANewFileFinishesTheOldQueueFirst)
{
    qvtest::TempDir dir;
    std::string first = dir.file("first.log"), second = dir.file("second.log");
    w4::LogWriter::start(std::fopen(first.c_str(), "w"));
    std::ostringstream expected;
    for (int i = 0; i < 2000; ++i) {
        std::string line = "line " + std::to_string(i) + "\n";
        expected << line;
        EXPECT_TRUE(w4::LogWriter::queue(line));
    }
    // No shutdown in between: start itself must finish the 2000 lines for the old file before it
    // switches.
    w4::LogWriter::start(std::fopen(second.c_str(), "w"));
    EXPECT_TRUE(w4::LogWriter::queue("after\n"));
    w4::LogWriter::shutdown();
    EXPECT_EQ(expected.str(), qvtest::readFile(first));
    EXPECT_EQ("after\n", qvtest::readFile(second));
}

TEST_F(LogWriterTest, PiecesBehindTheEndMarkerAreNeverWritten)
{
    RecordingOutput out("first");
    w4::LogWriter::start(out.file());
    EXPECT_TRUE(w4::LogWriter::queue("first\n"));
    out.waitUntilBlocked();
    // These three land in one batch behind the blocked write.
    EXPECT_TRUE(w4::LogWriter::queue("second\n"));
    // The marker is accepted like ordinary text, and so is the line after it. queue() returning
    // true therefore does not promise that a line is written.
    EXPECT_TRUE(w4::LogWriter::queue(w4::LogWriter::END_MARKER));
    EXPECT_TRUE(w4::LogWriter::queue("third\n"));
    out.release();
    w4::LogWriter::shutdown();
    EXPECT_EQ((std::vector<std::string>{"first\n", "second\n"}), out.chunks());
}

TEST_F(LogWriterTest, DrainWritesTheQueueAndLeavesTheWriterInstalled)
{
    qvtest::TempDir dir;
    std::string path = dir.file("log");
    w4::LogWriter::start(std::fopen(path.c_str(), "w"));
    for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(w4::LogWriter::queue("before " + std::to_string(i) + "\n"));
    w4::LogWriter::drain();
    // Read without a shutdown, so the file must be complete as soon as drain returns.
    std::string drained = qvtest::readFile(path);
    EXPECT_EQ(100u, std::count(drained.begin(), drained.end(), '\n'));
    EXPECT_NE(std::string::npos, drained.find("before 99\n"));

    EXPECT_TRUE(w4::LogWriter::isInstalled());
    // After a drain the line is still accepted, but nothing writes it any more: the file stays as
    // it was, even after shutdown.
    EXPECT_TRUE(w4::LogWriter::queue("late\n"));
    w4::LogWriter::drain();  // nothing left running: a no-op
    w4::LogWriter::shutdown();
    EXPECT_FALSE(w4::LogWriter::isInstalled());
    EXPECT_EQ(drained, qvtest::readFile(path));
}

TEST_F(LogWriterTest, ShutdownClosesALogFileButNotStandardOutput)
{
    w4::LogWriter::start(stdout);
    EXPECT_TRUE(w4::LogWriter::queue(""));
    w4::LogWriter::shutdown();
    // F_GETFD succeeds only on an open descriptor, which makes it a test for open or closed.
    EXPECT_NE(-1, ::fcntl(STDOUT_FILENO, F_GETFD));
    EXPECT_EQ(0, std::fflush(stdout));

    qvtest::TempDir dir;
    FILE* file = std::fopen(dir.file("log").c_str(), "w");
    ASSERT_NE(nullptr, file);
    // Taken now because the FILE must not be touched once shutdown has closed it.
    int fd = ::fileno(file);
    w4::LogWriter::start(file);
    w4::LogWriter::shutdown();
    errno = 0;
    EXPECT_EQ(-1, ::fcntl(fd, F_GETFD));
    EXPECT_EQ(EBADF, errno);
}

// A crash handler may run on the writer thread itself: the drain must return at once, not
// wait out its bound for a thread that is itself, and leave the writer running.
std::atomic<long> sDrainMillis{-1};

TEST_F(LogWriterTest, DrainOnTheWriterThreadIsSkipped)
{
    RecordingOutput out;
    // onWrite is a plain function pointer, so the lambda cannot capture and hands its result out
    // through sDrainMillis. That starts at -1, so a value of 0 or more proves that the callback
    // got past the drain.
    out.onWrite = [](const std::string& chunk) {
        if (chunk == "drain here\n") {
            EXPECT_TRUE(w4::LogWriter::onWriterThread());
            const auto begin = std::chrono::steady_clock::now();
            w4::LogWriter::drain();
            sDrainMillis = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - begin)
                               .count();
        }
    };
    w4::LogWriter::start(out.file());
    EXPECT_FALSE(w4::LogWriter::onWriterThread());
    EXPECT_TRUE(w4::LogWriter::queue("drain here\n"));
    EXPECT_TRUE(w4::LogWriter::queue("still written\n"));
    w4::LogWriter::shutdown();
    EXPECT_EQ((std::vector<std::string>{"drain here\n", "still written\n"}), out.chunks());
    ASSERT_GE(sDrainMillis.load(), 0);
    // A quarter of the bound leaves room for a loaded machine; the fault waits all of it.
    EXPECT_LT(sDrainMillis.load(), w4::LogWriter::DRAIN_TIMEOUT_MS / 4);
}

// A writer stuck in its output must not hold a crash up for ever.
TEST_F(LogWriterTest, DrainGivesUpOnAStuckWriter)
{
    RecordingOutput out("stuck");
    w4::LogWriter::start(out.file());
    EXPECT_TRUE(w4::LogWriter::queue("stuck\n"));
    out.waitUntilBlocked();
    // Lies behind the held write, so drain cannot finish its work and has to return on its time
    // limit.
    EXPECT_TRUE(w4::LogWriter::queue("queued\n"));
    w4::LogWriter::drain();
    EXPECT_FALSE(out.released());  // drain came back while the write still blocks
    // Lets the held write finish before shutdown. Both lines then arrive, so a drain that gave up
    // has not lost the queue.
    out.release();
    w4::LogWriter::shutdown();
    EXPECT_EQ((std::vector<std::string>{"stuck\n", "queued\n"}), out.chunks());
}

} // namespace
