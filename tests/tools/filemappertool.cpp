// A child program for the file mapper's fault tests: with the crash handler installed as the
// program entry installs it, it reads and writes mapped files whose files shrink underneath.
//
//   filemappertool <mode> --log FILE --scratch DIR
//
// truncate: reads and writes through mem_map views of truncated files; prints each status
//           ("read 8 memory mapped file read IO error") and exits 0.
// outside:  maps a file through the mapper (so the fault hook is in place), then faults on a
//           view of its own outside any guarded copy: the crash report must still be written.
//
// The log and any crash report go to FILE; standard output carries only the statuses.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "arch/crashlog.h"
#include "arch/log.h"
#include "server/files/filemapper.h"

namespace {

void print(const char* what, const vq::StreamStatus& status)
{
    if (status.message.empty())
        std::printf("%s %u\n", what, status.code);
    else
        std::printf("%s %u %s\n", what, status.code, status.message.c_str());
    std::fflush(stdout);
}

bool makeFile(const std::string& path, u64 size, char fill)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::string data(size, fill);
    bool ok = ::write(fd, data.data(), data.size()) == ssize_t(data.size());
    ::close(fd);
    return ok;
}

bool shrink(const std::string& path)
{
    return ::truncate(path.c_str(), 0) == 0;
}

int truncateMode(const std::string& dir)
{
    // Above SharedFile::SMALL_READ_SIZE: a smaller read-only file is read whole, never mapped.
    constexpr u64 SIZE = 4 * vq::SharedFile::SMALL_READ_SIZE;
    u8 buffer[256];

    const std::string readPath = dir + "/read";
    const std::string otherPath = dir + "/other";
    if (!makeFile(readPath, SIZE, 'r') || !makeFile(otherPath, SIZE, 'o'))
        return 2;
    vq::FileMapper reader(false, 16);
    print("before read", reader.read(1, readPath, 1, SIZE, 0, 0, sizeof buffer, buffer));
    if (!shrink(readPath))
        return 2;
    // Twice: the first fault must leave SIGBUS deliverable for the next.
    for (int i = 0; i < 2; ++i)
        print("read", reader.read(1, readPath, 1, SIZE, 0, 32768, sizeof buffer, buffer));
    vq::StreamStatus other = reader.read(1, otherPath, 2, SIZE, 1, 1000, sizeof buffer, buffer);
    if (other.ok() && buffer[0] != 'o')
        other = vq::StreamStatus(99, "wrong bytes");
    print("other file", other);

    const std::string writePath = dir + "/write";
    if (!makeFile(writePath, SIZE, 'w'))
        return 2;
    vq::FileMapper writer(true, 64);
    auto acquired = writer.acquireFile(1, writePath, 3, SIZE, 0);
    if (!acquired.file)
        return 2;
    std::memset(buffer, 'x', sizeof buffer);
    print("before write", acquired.file->write(0, sizeof buffer, buffer));
    if (!shrink(writePath))
        return 2;
    for (int i = 0; i < 2; ++i)
        print("write", acquired.file->write(32768, sizeof buffer, buffer));
    writer.returnFile(3, acquired.file.get());
    (void)writer.releaseStream(1);
    vq::FileMapper::RequestBatch batch = writer.takePendingRequests();
    for (auto& request : batch.requests) {
        request.status = request.file->flush();
        print("flush", request.status);
    }
    writer.completeRequests(std::move(batch));
    return 0;
}

int outsideMode(const std::string& dir)
{
    const std::string mappedPath = dir + "/mapped";
    if (!makeFile(mappedPath, 4096, 'm'))
        return 2;
    vq::FileMapper reader(false, 16);
    u8 buffer[16];
    print("mapped", reader.read(1, mappedPath, 1, 4096, 0, 0, sizeof buffer, buffer));

    const std::string ownPath = dir + "/own";
    if (!makeFile(ownPath, 4096, 'n'))
        return 2;
    int fd = ::open(ownPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 2;
    auto* view = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    if (view == MAP_FAILED || !shrink(ownPath))
        return 2;
    volatile char c = view[16];
    (void)c;
    std::printf("survived\n");
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: filemappertool <mode> --log FILE --scratch DIR\n");
        return 2;
    }
    const std::string mode = argv[1];
    const char* logPath = nullptr;
    const char* scratch = nullptr;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--log") == 0)
            logPath = argv[i + 1];
        else if (std::strcmp(argv[i], "--scratch") == 0)
            scratch = argv[i + 1];
    }
    if (!logPath || !scratch)
        return 2;
    struct rlimit noCore = {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);

    w4::crashLog_initialize("quorvelle");
    w4::crashLog_setCommandLine(argc, argv);
    FILE* log = std::fopen(logPath, "a");
    if (!log)
        return 2;
    w4::crashLog_setLogFile(log);
    w4::LogConfig config;
    config.logFile = log;
    config.levelMask = 0x7f;
    w4::setLogConfig(config);
    vq::FileMapper::setDefaultReadDriver(vq::FileDriver_MemMap);
    vq::FileMapper::setDefaultWriteDriver(vq::FileDriver_MemMap);

    int rc = 2;
    if (mode == "truncate")
        rc = truncateMode(scratch);
    else if (mode == "outside")
        rc = outsideMode(scratch);
    else
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    std::fflush(log);
    return rc;
}
