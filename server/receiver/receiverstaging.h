// The server-wide registry of receivers' staging directories: <root>/<user name>/<staging name>,
// made on demand for a received manifest that names a staging area, and handed to one holder
// per run. A registration stays until the server stops, so a user's staging name is granted at
// most once per run, also after its holder released it. Directories on disk are never removed
// here.
//
// Registrations are keyed by the pair (user name, staging name): two different pairs never
// share an area, whatever their texts concatenate to.
//
// Thread safety: any thread. Every map access holds the registry's lock; the file-system work
// (status, directory creation) runs before it, outside the lock. The registry must outlive
// every Directory handle made on it.
#pragma once

#include <map>
#include <string>
#include <utility>

#include <boost/filesystem/path.hpp>

#include "arch/thread.h"
#include "arch/types.h"
#include "server/users/user.h"

namespace vq {

class ReceiverStaging {
public:
    // (user name, staging name)
    using Key = std::pair<std::string, std::string>;

    // An acquired staging directory; empty when default-made or moved from. Holds one
    // reference on its registration and returns it when destroyed.
    class Directory {
    public:
        Directory() = default;
        ~Directory();
        Directory(Directory&& other) noexcept;
        // Swaps the two handles, so the other one releases what this one held.
        Directory& operator=(Directory&& other) noexcept;
        Directory(const Directory&) = delete;
        Directory& operator=(const Directory&) = delete;

        bool empty() const { return mRegistry == nullptr; }
        const std::string& userName() const { return mUserName; }
        const User::Ptr& user() const { return mUser; }
        const boost::filesystem::path& path() const { return mPath; }
        const Key& key() const { return mKey; }

    private:
        friend class ReceiverStaging;
        // Takes one reference on the registration of key (logged when there is none).
        Directory(ReceiverStaging* registry, Key key, const std::string& userName,
                  const User::Ptr& user, const boost::filesystem::path& path);
        void swap(Directory& other) noexcept;

        std::string mUserName;
        User::Ptr mUser;
        boost::filesystem::path mPath;
        Key mKey;
        ReceiverStaging* mRegistry = nullptr;
    };

    explicit ReceiverStaging(const boost::filesystem::path& root);
    ~ReceiverStaging();
    ReceiverStaging(const ReceiverStaging&) = delete;
    ReceiverStaging& operator=(const ReceiverStaging&) = delete;

    // Makes root/<user name>/<name> when missing and grants it to *out. False with *error
    // (may be null) set and *out left empty: the user is not logged on or has no name, the
    // name is not a single path component, the root is missing, a directory cannot be made,
    // or the pair was granted before in this run.
    [[nodiscard]] bool acquireDirectory(Directory* out, const std::string& name,
                                        const User::Ptr& user, std::string* error);
    // Drops one reference of the registration; the handle's destructor calls it.
    void release(const Key& key);

    // "incoming": the receivers' directory for incoming work.
    static boost::filesystem::path incomingDirName();

    const boost::filesystem::path& root() const { return mRoot; }

    // One registration, for tests: false when the pair was never granted.
    struct RegistrationState {
        u32 refCount = 0;
        u64 releaseTime = 0;  // wall-clock microseconds of the last release; 0 before one
    };
    [[nodiscard]] bool registrationState(const Key& key, RegistrationState* out) const;

private:
    struct Registration {
        std::string name;
        User::Ptr user;
        boost::filesystem::path path;
        u64 releaseTime = 0;
        u32 refCount = 0;
    };

    void addReference(const Key& key);

    boost::filesystem::path mRoot;
    std::map<Key, Registration> mRegistrations;
    mutable w4::Mutex mLock;
};

// A staging area's name as a manifest gives it: one path component, neither "." nor "..",
// without '/' or NUL. The empty name (no staging) is not one.
bool isStagingAreaName(const std::string& name);

} // namespace vq
