// The "token" of a logged-on account and the password-less logon of identities the server
// already trusts (token owners, restored transfers, receiver clean-up).
//
// A token is the account's identity: uid, primary gid and supplementary groups. It is made once
// per logon and shared read-only by the user, the logon cache and temporary copies.
#pragma once

#include <memory>
#include <string>

#include "arch/winsid.h"

namespace vq {

using TokenHandle = std::shared_ptr<const w4::UnixIdentity>;

class S4ULogon {
public:
    // The token of the user account `sid` names, from NSS (getpwuid_r, getgrouplist under the
    // account's canonical name), after PAM's account check (pam_acct_mgmt alone) has accepted
    // the account: a disabled, expired or locked account gets no token. False for a SID that
    // is no user account this host knows. *canonicalName, when given, gets the NSS name.
    [[nodiscard]] static bool tokenForSid(const w4::WinSID& sid, TokenHandle* token,
                                          std::string* canonicalName = nullptr);

    // The token of an account from NSS alone, without any PAM check: for the account whose
    // password PAM has just accepted. False unless the account's uid is the SID's.
    [[nodiscard]] static bool identityForSid(const w4::WinSID& sid, TokenHandle* token,
                                             std::string* canonicalName = nullptr);

    // The token of the server process itself.
    static TokenHandle processToken();
};

} // namespace vq
