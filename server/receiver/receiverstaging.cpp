/*
 * Turns a user and a staging name into a directory on disk plus a counted registration.
 * acquireDirectory checks its input, makes the directories without the lock, then inserts the
 * registration under mLock; that insertion decides which of two racing requests wins. The handle
 * counts itself in when built and out when destroyed, while moves swap contents and leave the
 * count alone. Entries stay in the map after their count reaches zero, which is what refuses a
 * later request for the same pair.
 */
#include "server/receiver/receiverstaging.h"

#include <boost/filesystem/operations.hpp>

#include "arch/clock.h"
#include "arch/errortext.h"
#include "arch/log.h"

namespace fs = boost::filesystem;

namespace vq {

namespace {

constexpr const char* kCreateFailed = "Failed to create receiver staging directory: ";

bool fail(std::string* error, const std::string& text) {
    if (error)
        *error = text;
    return false;
}

// Creates dir when missing; false with the message when it is no directory afterwards.
bool makeDirectory(const fs::path& dir, std::string* error) {
    boost::system::error_code ec;
    if (fs::is_directory(dir, ec))
        return true;
    fs::create_directory(dir, ec);
    // Saved here because the next is_directory call overwrites ec. A failed creation still
    // succeeds overall if another thread made the directory meanwhile.
    const int code = ec.value();
    if (fs::is_directory(dir, ec))
        return true;
    return fail(error, kCreateFailed + w4::systemErrorText(code) + ": \"" + dir.string());
}

} // namespace

bool isStagingAreaName(const std::string& name) {
    // The explicit length 2 puts the NUL into the search set; without it the string would end
    // there and hold only the slash.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

// ---- the handle ----

ReceiverStaging::Directory::Directory(ReceiverStaging* registry, Key key,
                                      const std::string& userName, const User::Ptr& user,
                                      const fs::path& path)
    : mUserName(userName), mUser(user), mPath(path), mKey(std::move(key)), mRegistry(registry) {
    mRegistry->addReference(mKey);
}

ReceiverStaging::Directory::~Directory() {
    if (mRegistry)
        mRegistry->release(mKey);
}

// The members start at their defaults, so the swap leaves the source empty and its destructor
// releases nothing.
ReceiverStaging::Directory::Directory(Directory&& other) noexcept { swap(other); }

// Assigning a temporary, as acquireDirectory does to clear *out, hands it the old reference, which
// is released when the statement ends.
ReceiverStaging::Directory& ReceiverStaging::Directory::operator=(Directory&& other) noexcept {
    swap(other);
    return *this;
}

void ReceiverStaging::Directory::swap(Directory& other) noexcept {
    std::swap(mUserName, other.mUserName);
    std::swap(mUser, other.mUser);
    mPath.swap(other.mPath);
    std::swap(mKey, other.mKey);
    std::swap(mRegistry, other.mRegistry);
}

// ---- the registry ----

ReceiverStaging::ReceiverStaging(const fs::path& root) : mRoot(root) {}

ReceiverStaging::~ReceiverStaging() = default;

fs::path ReceiverStaging::incomingDirName() { return fs::path("incoming"); }

bool ReceiverStaging::acquireDirectory(Directory* out, const std::string& name,
                                       const User::Ptr& user, std::string* error) {
    QV_CHECK_FATAL(out != nullptr);
    *out = Directory();
    const std::string userName = user ? user->getUserName() : std::string();
    if (!user || !user->isAuthed())
        return fail(error, "Could not make staging directory non-authed user " + userName + ".");
    if (userName.empty())
        return fail(error, "Could not make staging directory for user with no username.");
    // The name becomes a path component: anything else could leave the user's directory.
    if (!isStagingAreaName(name))
        return fail(error, std::string(kCreateFailed) + "invalid staging area name.");

    const fs::path userDir = mRoot / fs::path(userName);
    const fs::path stagingDir = userDir / fs::path(name);
    boost::system::error_code ec;
    // The root must already exist: it is never created here, and makeDirectory adds a single level
    // at a time, hence user directory before staging directory below.
    const fs::file_status rootStatus = fs::status(mRoot, ec);
    if (ec || rootStatus.type() == fs::file_not_found || rootStatus.type() == fs::status_error)
        return fail(error, kCreateFailed + userDir.string());
    if (!makeDirectory(userDir, error) || !makeDirectory(stagingDir, error))
        return false;

    Key key(userName, name);
    {
        // This scope must close before the handle is built, because the handle's constructor calls
        // addReference, which takes mLock itself.
        w4::MutexLock guard(mLock);
        auto [it, inserted] = mRegistrations.try_emplace(key);
        if (!inserted) {
            return fail(error, kCreateFailed + stagingDir.string() + ": already in use.");
        }
        it->second.name = name;
        it->second.user = user;
        it->second.path = stagingDir;
    }
    *out = Directory(this, std::move(key), userName, user, stagingDir);
    return true;
}

void ReceiverStaging::addReference(const Key& key) {
    w4::MutexLock guard(mLock);
    auto it = mRegistrations.find(key);
    if (it == mRegistrations.end()) {
        QV_LOG_ERROR("Staging directory object exists but is not registered.");
        return;
    }
    ++it->second.refCount;
}

void ReceiverStaging::release(const Key& key) {
    w4::MutexLock guard(mLock);
    auto it = mRegistrations.find(key);
    if (it == mRegistrations.end()) {
        QV_LOG_ERROR("Staging directory object exists but is not registered.");
        return;
    }
    Registration& reg = it->second;
    // The count is unsigned, so decrementing it at 0 would wrap to a huge value instead of going
    // negative.
    if (reg.refCount == 0) {
        QV_LOG_ERROR("Staging directory ref counting error.");
        return;
    }
    // A granted handle raises the count from 0 to 1; its destruction brings it back to 0 and
    // stamps the time, but the entry stays.
    if (--reg.refCount == 0)
        reg.releaseTime = w4::wallClockMicros();
}

bool ReceiverStaging::registrationState(const Key& key, RegistrationState* out) const {
    w4::MutexLock guard(mLock);
    auto it = mRegistrations.find(key);
    if (it == mRegistrations.end())
        return false;
    // A null out makes this a plain existence test.
    if (out) {
        out->refCount = it->second.refCount;
        out->releaseTime = it->second.releaseTime;
    }
    return true;
}

} // namespace vq
