/*
 * Switches the file-system uid, gid and supplementary groups of the calling thread and puts them
 * back. A switch first records the thread's current identity, changes one part at a time and reads
 * each back; on a mismatch it restores the recorded identity and reports failure. ScopedIdentity
 * builds on this to undo a successful switch at the end of a scope, and ends the process if it
 * cannot.
 */
#include "server/users/impersonation.h"

#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "arch/log.h"

namespace vq {

namespace {

// setfsuid/setfsgid answer the previous value; with -1, which is never valid, they change
// nothing and answer the current one.
uid_t threadFsuid() { return uid_t(setfsuid(uid_t(-1))); }
gid_t threadFsgid() { return gid_t(setfsgid(gid_t(-1))); }

[[nodiscard]] bool threadGroups(std::vector<gid_t>* out) {
    long n = syscall(SYS_getgroups, 0, nullptr);
    if (n < 0)
        return false;
    // The extra slot keeps the size above zero. For a thread without groups, a size of 0 would
    // only ask for the count again; here it is 1, the call answers 0 and the list is cut to empty.
    std::vector<gid_t> groups(size_t(n) + 1);
    n = syscall(SYS_getgroups, long(groups.size()), groups.data());
    if (n < 0)
        return false;
    groups.resize(size_t(n));
    *out = std::move(groups);
    return true;
}

[[nodiscard]] bool setThreadGroups(const std::vector<gid_t>& groups) {
    return syscall(SYS_setgroups, long(groups.size()), groups.empty() ? nullptr : groups.data()) == 0;
}

// Compares as sets, so {10, 4, 10} equals {4, 10}. The arguments are copies, which leaves the
// callers' lists in their order.
bool sameGroups(std::vector<gid_t> a, std::vector<gid_t> b) {
    std::sort(a.begin(), a.end());
    a.erase(std::unique(a.begin(), a.end()), a.end());
    std::sort(b.begin(), b.end());
    b.erase(std::unique(b.begin(), b.end()), b.end());
    return a == b;
}

// setfsgid has no error result, it answers the previous gid either way, so only reading the value
// back shows whether the change was made.
[[nodiscard]] bool setFsgid(gid_t gid) {
    setfsgid(gid);
    return threadFsgid() == gid;
}

[[nodiscard]] bool setFsuid(uid_t uid) {
    setfsuid(uid);
    return threadFsuid() == uid;
}

[[nodiscard]] bool setGroupsChecked(const std::vector<gid_t>& groups) {
    std::vector<gid_t> now;
    return setThreadGroups(groups) && threadGroups(&now) && sameGroups(now, groups);
}

// Puts the whole of `identity` in place, uid last so that the capabilities the group changes
// need are still there; best effort, used to undo a failed switch.
void restore(const w4::UnixIdentity& identity) {
    setfsuid(0);  // regains the capabilities when the process is root; harmless otherwise
    (void)setThreadGroups(identity.groups);
    setfsgid(identity.gid);
    setfsuid(identity.uid);
}

[[nodiscard]] bool apply(const w4::UnixIdentity& target) {
    w4::UnixIdentity previous;
    // Without a recorded identity there would be nothing to go back to, so the switch is not even
    // begun.
    if (!Impersonation::currentThreadIdentity(&previous))
        return false;
    if (setFsgid(target.gid) && setGroupsChecked(target.groups) && setFsuid(target.uid))
        return true;
    int err = errno;
    restore(previous);
    QV_LOG_ERROR("Cannot switch the thread to uid %u gid %u (errno %d)", unsigned(target.uid),
                 unsigned(target.gid), err);
    return false;
}

} // namespace

const w4::UnixIdentity& Impersonation::processIdentity() {
    // Initialised once, by the first caller; concurrent first callers wait for it. If the look-up
    // fails, the effective uid and gid are used instead.
    static const w4::UnixIdentity identity = [] {
        w4::UnixIdentity id;
        if (!w4::processIdentity(&id)) {
            id.uid = geteuid();
            id.gid = getegid();
        }
        return id;
    }();
    return identity;
}

bool Impersonation::currentThreadIdentity(w4::UnixIdentity* out) {
    w4::UnixIdentity id;
    id.uid = threadFsuid();
    id.gid = threadFsgid();
    if (!threadGroups(&id.groups))
        return false;
    *out = std::move(id);
    return true;
}

bool Impersonation::impersonate(const w4::UnixIdentity& identity) {
    processIdentity();  // taken before the first switch
    return apply(identity);
}

bool Impersonation::revertToSelf() {
    const w4::UnixIdentity& self = processIdentity();
    w4::UnixIdentity previous;
    if (!currentThreadIdentity(&previous))
        return false;
    // Each part is verified as in apply(). On failure the thread goes back to the identity it had
    // on entry, so false means it is still not the process identity.
    if (setFsuid(self.uid) && setGroupsChecked(self.groups) && setFsgid(self.gid))
        return true;
    int err = errno;
    restore(previous);
    QV_LOG_ERROR("Cannot switch the thread back to the process identity (errno %d)", err);
    return false;
}

ScopedIdentity::ScopedIdentity(const w4::UnixIdentity* identity) {
    mSavedValid = Impersonation::currentThreadIdentity(&mSaved);
    // If the present identity cannot be read, no switch is tried and ok() stays false, since the
    // destructor could not undo it.
    if (!mSavedValid)
        return;
    mOk = identity ? Impersonation::impersonate(*identity) : Impersonation::revertToSelf();
}

ScopedIdentity::~ScopedIdentity() {
    // Nothing to undo: either no switch was tried, or the failed one has already put the earlier
    // identity back.
    if (!mOk)
        return;
    const w4::UnixIdentity& self = Impersonation::processIdentity();
    // Scopes can nest. With a process uid of 0, a scope opened by a thread acting as 1000 goes
    // back through impersonate(), while one opened under the process identity takes revertToSelf()
    // with its reverse order.
    bool back = mSaved.uid == self.uid && mSaved.gid == self.gid &&
                        sameGroups(mSaved.groups, self.groups)
                    ? Impersonation::revertToSelf()
                    : Impersonation::impersonate(mSaved);
    // A thread left with the wrong identity would act with rights it must not have.
    QV_CHECK_FATAL_MSG(back, "%s", "Cannot restore the thread's identity");
}

} // namespace vq
