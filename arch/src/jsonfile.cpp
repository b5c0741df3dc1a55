#include "arch/jsonfile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "arch/clock.h"
#include "arch/errortext.h"
#include "arch/file.h"
#include "arch/jsonreader.h"
#include "arch/jsonwriter.h"
#include "arch/log.h"

namespace vq {

namespace {

// What keepStateFileAside adds to the name of a file it keeps.
constexpr const char* kDamagedMarker = ".damaged-";

const char* const RESULT_TEXTS[] = {
    "success",
    "file does not exist",
    "file i/o error",
    "invalid permissions",
    "data is incomplete or cannot be parsed",
};

// Runs the scope with the process's own file-system identity: a thread that impersonates a
// user has its fsuid/fsgid set to that user's, and state files must not be the user's.
class ProcessFsIdentity {
public:
    ProcessFsIdentity() {
        // setfsuid(-1) changes nothing and returns the current value.
        mSavedUid = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
        mSavedGid = static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
        if (mSavedGid != ::getegid())
            ::setfsgid(::getegid());
        if (mSavedUid != ::geteuid())
            ::setfsuid(::geteuid());
    }
    ~ProcessFsIdentity() {
        if (mSavedGid != ::getegid())
            ::setfsgid(mSavedGid);
        if (mSavedUid != ::geteuid())
            ::setfsuid(mSavedUid);
    }
    ProcessFsIdentity(const ProcessFsIdentity&) = delete;
    ProcessFsIdentity& operator=(const ProcessFsIdentity&) = delete;

private:
    uid_t mSavedUid;
    gid_t mSavedGid;
};

// Removes a temporary file left by an interrupted save. False when another writer holds it
// (its flock) or it cannot be removed.
[[nodiscard]] bool removeLeftover(const std::string& temp) {
    int fd = ::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return true;
        // A symbolic link (ELOOP) or something we cannot open: unlinking removes the name
        // only, never what it points to.
        return ::unlink(temp.c_str()) == 0 || errno == ENOENT;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    bool removed = ::unlink(temp.c_str()) == 0 || errno == ENOENT;
    ::close(fd);
    return removed;
}

std::atomic<int> sSyncFailureForTest{0};

// The fsync of the temporary file. A failure a test injects comes with its errno in *error.
[[nodiscard]] bool syncFile(w4::File& file, int* error) {
    if (const int injected = sSyncFailureForTest.load(std::memory_order_relaxed)) {
        *error = injected;
        return false;
    }
    return file.sync();
}

std::string parentDirectory(const boost::filesystem::path& path) {
    boost::filesystem::path parent = path.parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

} // namespace

void setJsonFileSyncFailureForTest(int error) {
    sSyncFailureForTest.store(error, std::memory_order_relaxed);
}

const char* jsonFileResultText(u32 code) {
    if (code < sizeof(RESULT_TEXTS) / sizeof(RESULT_TEXTS[0]))
        return RESULT_TEXTS[code];
    return "unknown error";
}

u32 readJsonFile(const boost::filesystem::path& path, w4::JsonReader& reader) {
    ProcessFsIdentity identity;
    w4::File file;
    int rc = w4::openPrivateFile(&file, path.string(), w4::File::Access_Read,
                                 w4::File::Disposition_OpenExisting);
    if (rc == w4::PrivateFile_NotPrivate)
        return JsonFileResult_InvalidPermissions;
    if (rc != w4::PrivateFile_Ok) {
        if (file.status() == w4::File::Status_NotFound)
            return JsonFileResult_NotFound;
        // A symbolic link in the file's place is not an owner-only file.
        if (file.lastError() == ELOOP)
            return JsonFileResult_InvalidPermissions;
        return JsonFileResult_IoError;
    }
    u64 size = 0;
    if (!file.size(&size))
        return JsonFileResult_IoError;
    std::string text(size, '\0');
    u64 done = 0;
    while (done < size) {
        u64 got = 0;
        if (!file.readAt(done, text.data() + done, size - done, &got) || got == 0)
            return JsonFileResult_IoError;
        done += got;
    }
    // Everything is read: a failed close of a read-only descriptor loses nothing.
    (void)file.close();
    reader.setThrowOnError(true);
    if (!reader.parse(text, 1))
        return JsonFileResult_Incomplete;  // not reached: with the flag a syntax error throws
    // The parser stops at a NUL as at the end of the text, so "<document>\0<anything>" would
    // read as the document alone. No JSON text holds a raw NUL.
    if (text.find('\0') != std::string::npos) {
        const std::string message =
            "rapidjson: The document root must not be followed by other values.";
        QV_LOG_ERROR("%s", message.c_str());
        throw std::runtime_error(message);
    }
    return JsonFileResult_Success;
}

u32 writeJsonFile(const boost::filesystem::path& path, const w4::json::Writer& writer) {
    if (!writer.IsComplete())
        return JsonFileResult_Incomplete;
    ProcessFsIdentity identity;
    const std::string target = path.string();
    const std::string temp = target + ".tmp";
    if (!removeLeftover(temp))
        return JsonFileResult_InvalidPermissions;
    w4::File file;
    if (w4::openPrivateFile(&file, temp, w4::File::Access_Write,
                            w4::File::Disposition_CreateNew) != w4::PrivateFile_Ok)
        return JsonFileResult_InvalidPermissions;
    int injected = 0;
    if (!file.write(writer.getString(), writer.getSize()) || !syncFile(file, &injected) ||
        !file.close()) {
        QV_LOG_ERROR("Failed to write to file %s: %s", temp.c_str(),
                     w4::systemErrorText(injected ? injected : file.lastError()).c_str());
        // Clean-up on the failure path: a leftover is removed by the next write.
        (void)file.close();
        (void)w4::deleteFile(temp);
        return JsonFileResult_IoError;
    }
    std::string error;
    if (!w4::moveFile(temp, target, &error)) {
        QV_LOG_ERROR("Failed to rename file %s->%s: %s", temp.c_str(), target.c_str(),
                     error.c_str());
        (void)w4::deleteFile(temp);  // as above
        return JsonFileResult_IoError;
    }
    const std::string directory = parentDirectory(path);
    if (!w4::syncDirectory(directory)) {
        // The new text is in place but not yet durable: report it so that the caller saves
        // again.
        QV_LOG_ERROR("Failed to write to file %s: %s", directory.c_str(),
                     w4::errnoText().c_str());
        return JsonFileResult_IoError;
    }
    return JsonFileResult_Success;
}

std::string damagedStateFileName(const std::string& path, u64 wallMicros) {
    const time_t seconds = static_cast<time_t>(wallMicros / 1000000);
    struct tm parts {};
    gmtime_r(&seconds, &parts);
    char stamp[32];
    const size_t n = strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &parts);
    return path + kDamagedMarker + std::string(stamp, n);
}

bool isKeptAsideStateFile(const boost::filesystem::path& path) {
    return path.filename().string().find(kDamagedMarker) != std::string::npos;
}

bool keepStateFileAside(const boost::filesystem::path& path, const std::string& why,
                        std::string* aside) {
    ProcessFsIdentity identity;
    const std::string source = path.string();
    struct stat st;
    if (::lstat(source.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return true;
        QV_LOG_ERROR("State file %s could not be used (%s) and cannot be kept aside: %s",
                     source.c_str(), why.c_str(), w4::errnoText().c_str());
        return false;
    }
    // The kept file may have come with looser rights; it is ours to keep private.
    if (S_ISREG(st.st_mode)) {
        const int fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            const bool owned = ::geteuid() != 0 || st.st_uid == 0 ||
                               ::fchown(fd, 0, static_cast<gid_t>(-1)) == 0;
            if (!owned || ::fchmod(fd, S_IRUSR | S_IWUSR) != 0)
                QV_LOG_WARNING("State file %s could not be made private: %s", source.c_str(),
                               w4::errnoText().c_str());
            ::close(fd);
        }
    }
    const std::string stem = damagedStateFileName(source, w4::wallClockMicros());
    std::string error;
    for (int n = 0; n < 1000; ++n) {
        const std::string target = n == 0 ? stem : stem + "-" + std::to_string(n);
        // Within one directory this is a rename that never replaces: the file is never copied
        // and nothing already kept is overwritten.
        if (w4::moveFileNoReplace(source, target, &error)) {
            (void)w4::syncDirectory(parentDirectory(path));
            QV_LOG_ERROR("State file %s could not be used (%s); kept aside as %s.",
                         source.c_str(), why.c_str(), target.c_str());
            if (aside)
                *aside = target;
            return true;
        }
        struct stat taken;
        if (::lstat(target.c_str(), &taken) != 0)
            break;
    }
    QV_LOG_ERROR("State file %s could not be used (%s) and cannot be kept aside: %s",
                 source.c_str(), why.c_str(), error.empty() ? "no free name" : error.c_str());
    return false;
}

} // namespace vq
