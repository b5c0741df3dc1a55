// The calling thread's file-system identity: the Linux form of impersonating a user.
//
// A thread takes on a user's identity by setting its own fsgid, supplementary groups (the raw
// setgroups system call, which acts on the calling thread only; glibc's wrapper changes every
// thread) and fsuid, in that order; each value is read back, and a mismatch restores the
// identity the thread had and fails. Reverting runs the reverse order back to the process
// identity. Only the calling thread changes; the process's effective ids stay as they are.
// Needs CAP_SETUID and CAP_SETGID, which an elevated (effective uid 0) server has; the callers
// only switch when elevated.
#pragma once

#include "arch/winsid.h"

namespace vq {

class Impersonation {
public:
    // The identity the process had when it was first asked (effective uid and gid, groups);
    // what a revert returns to. Taken on first use; User::initialize asks at start-up.
    static const w4::UnixIdentity& processIdentity();

    // Sets the calling thread's identity to `identity`. False, with the previous identity
    // back in place, when any step fails or reads back another value.
    [[nodiscard]] static bool impersonate(const w4::UnixIdentity& identity);
    // Back to the process identity (fsuid first, then groups, then fsgid).
    [[nodiscard]] static bool revertToSelf();

    // The calling thread's file-system identity now (fsuid, fsgid, its groups).
    [[nodiscard]] static bool currentThreadIdentity(w4::UnixIdentity* out);
};

// An internal, scoped switch of the calling thread's identity (state files with the process's
// own identity, the logon's retry as the user): sets `identity` (nullptr: the process
// identity) and restores the identity the thread had when the scope ends. ok() says whether
// the switch took place. Lives on one thread's stack.
class ScopedIdentity {
public:
    explicit ScopedIdentity(const w4::UnixIdentity* identity);
    ~ScopedIdentity();
    ScopedIdentity(const ScopedIdentity&) = delete;
    ScopedIdentity& operator=(const ScopedIdentity&) = delete;

    bool ok() const { return mOk; }

private:
    w4::UnixIdentity mSaved;
    bool mSavedValid = false;
    bool mOk = false;
};

} // namespace vq
