// Password checks and account checks through PAM, service "quorvelle" (the setup installs
// /etc/pam.d/quorvelle with common-auth and common-account).
//
// Each call runs its own PAM transaction (pam_start .. pam_end) on the calling thread, so
// calls from different threads are independent. Nothing is logged about the password.
#pragma once

#include <string>

namespace vq {

class PamLogon {
public:
    static constexpr const char* SERVICE = "quorvelle";

    // pam_authenticate, then pam_acct_mgmt, for `name` passed whole as PAM_USER; any result
    // other than PAM_SUCCESS refuses (an expired password or account included). On success
    // *pamUser gets PAM_USER as it stands afterwards (a module may have rewritten it), for the
    // caller to check against the account it looked up.
    [[nodiscard]] static bool authenticate(const std::string& name, const std::string& password,
                                           std::string* pamUser);
    // pam_acct_mgmt alone: is the account usable now (not expired, not locked)? For identities
    // the server trusts without a password.
    [[nodiscard]] static bool checkAccount(const std::string& name, std::string* pamUser);
};

} // namespace vq
