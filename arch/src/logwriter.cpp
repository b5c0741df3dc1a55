#include "arch/logwriter.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <shared_mutex>

#include "arch/messagequeue.h"
#include "arch/thread.h"

namespace w4 {

const char LogWriter::END_MARKER[] = "===exit audit log===";

namespace {

struct Writer {
    FILE* output = nullptr;
    MessageQueue<std::string> queue;
    Thread thread;
    bool threadStarted = false;
    // Built at start so that a drain inside a crash handler only splices.
    std::list<std::string> endMarker;
    std::atomic<bool> finished{false};
};

// Producers hold it shared while they push; start/shutdown hold it exclusively only to swap
// the pointer, so a writer is never freed under a producer.
std::shared_mutex sWriterLock;
Writer* sLogWriter = nullptr;
// Serialises start, shutdown and drain; sLogWriter changes only while it is held. A plain mutex
// that drain polls: GCC 12's ThreadSanitizer does not see a timed_mutex taken through
// pthread_mutex_clocklock, and would report what the lock guards as raced.
std::mutex sControlLock;
// The thread id of the running writer thread, 0 when none runs.
std::atomic<pid_t> sWriterTid{0};
// Set while this thread is inside a queue, start, shutdown or drain call and so may hold one of
// the writer's locks: a crash there must not drain.
thread_local bool tlsInWriterCall = false;

class InWriterCall {
public:
    InWriterCall() : mPrevious(tlsInWriterCall) { tlsInWriterCall = true; }
    ~InWriterCall() { tlsInWriterCall = mPrevious; }
private:
    bool mPrevious;
};

pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

int writerMain(Writer* writer)
{
    sWriterTid.store(currentTid());
    bool done = false;
    while (!done) {
        std::list<std::string> batch;
        writer->queue.waitAndTakeAll(batch);
        for (const std::string& piece : batch) {
            if (piece == LogWriter::END_MARKER) {
                done = true;
                break;
            }
            if (writer->output) {
                std::fprintf(writer->output, "%s", piece.c_str());
                std::fflush(writer->output);
            }
        }
    }
    pid_t self = currentTid();
    sWriterTid.compare_exchange_strong(self, 0);
    writer->finished.store(true);
    return 0;
}

void pushEndMarker(Writer* writer)
{
    if (!writer->endMarker.empty())
        writer->queue.pushAll(writer->endMarker);
    else
        writer->queue.push(std::string(LogWriter::END_MARKER));
}

// Caller holds sControlLock.
void shutdownLocked()
{
    Writer* writer;
    {
        std::unique_lock<std::shared_mutex> lock(sWriterLock);
        writer = sLogWriter;
        sLogWriter = nullptr;
    }
    if (!writer)
        return;
    if (writer->thread.isValid()) {
        if (!writer->finished.load())
            pushEndMarker(writer);
        // Fails only on the writer thread itself, which never shuts its writer down.
        (void)writer->thread.join();
    }
    if (writer->output) {
        int fd = ::fileno(writer->output);
        if (fd != STDOUT_FILENO && fd != STDERR_FILENO)
            std::fclose(writer->output);
    }
    delete writer;
}

void sleepMillisecond()
{
    struct timespec ts = {0, 1000 * 1000};
    ::nanosleep(&ts, nullptr);
}

[[nodiscard]] bool tryLockUntil(std::mutex& mutex, std::chrono::steady_clock::time_point deadline)
{
    while (!mutex.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        sleepMillisecond();
    }
    return true;
}

} // namespace

void LogWriter::start(FILE* output)
{
    InWriterCall inCall;
    std::lock_guard<std::mutex> control(sControlLock);
    shutdownLocked();
    Writer* writer = new Writer;
    writer->output = output;
    writer->endMarker.push_back(END_MARKER);
    writer->threadStarted =
        writer->thread.start([writer] { return writerMain(writer); }, "audit log", Thread::Joinable);
    std::unique_lock<std::shared_mutex> lock(sWriterLock);
    sLogWriter = writer;
}

void LogWriter::shutdown()
{
    InWriterCall inCall;
    std::lock_guard<std::mutex> control(sControlLock);
    shutdownLocked();
}

void LogWriter::drain(void* /*context*/)
{
    // On the writer thread the wait would be for itself; inside a writer call this thread may
    // hold the lock the push needs.
    if (tlsInWriterCall || onWriterThread())
        return;
    InWriterCall inCall;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(DRAIN_TIMEOUT_MS);
    if (!tryLockUntil(sControlLock, deadline))
        return;
    std::lock_guard<std::mutex> control(sControlLock, std::adopt_lock);
    Writer* writer = sLogWriter;
    if (!writer || !writer->threadStarted || !writer->thread.isValid())
        return;
    if (!writer->finished.load())
        pushEndMarker(writer);
    while (!writer->finished.load()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return;  // the writer is stuck in its output; leave it
        sleepMillisecond();
    }
    // Its work is done; shutdown() joins it. Joining here would free memory inside the crash
    // handler, where the heap may be what broke.
}

bool LogWriter::queue(std::string text)
{
    InWriterCall inCall;
    std::shared_lock<std::shared_mutex> lock(sWriterLock);
    if (!sLogWriter)
        return false;
    sLogWriter->queue.push(std::move(text));
    return true;
}

bool LogWriter::isInstalled()
{
    std::shared_lock<std::shared_mutex> lock(sWriterLock);
    return sLogWriter != nullptr;
}

bool LogWriter::onWriterThread()
{
    pid_t tid = sWriterTid.load();
    return tid != 0 && tid == currentTid();
}

} // namespace w4
