#include "server/users/logontoken.h"

#include "server/users/impersonation.h"
#include "server/users/pamlogon.h"

namespace vq {

bool S4ULogon::identityForSid(const w4::WinSID& sid, TokenHandle* token,
                              std::string* canonicalName) {
    uid_t uid;
    std::string name;
    if (!sid.toUid(&uid) || !sid.accountName(&name))
        return false;
    auto identity = std::make_shared<w4::UnixIdentity>();
    // The groups come from the canonical name; a name that NSS maps to another uid (a
    // duplicate entry, a change between the two look-ups) gives no token.
    if (!w4::identityForUserName(name, identity.get()) || identity->uid != uid)
        return false;
    if (canonicalName)
        *canonicalName = name;
    *token = std::move(identity);
    return true;
}

bool S4ULogon::tokenForSid(const w4::WinSID& sid, TokenHandle* token, std::string* canonicalName) {
    std::string name;
    TokenHandle identity;
    if (!identityForSid(sid, &identity, &name))
        return false;
    std::string pamUser;
    w4::WinSID pamSid;
    if (!PamLogon::checkAccount(name, &pamUser) || !w4::WinSID::fromUserName(pamUser, &pamSid) ||
        pamSid != sid)
        return false;
    if (canonicalName)
        *canonicalName = name;
    *token = std::move(identity);
    return true;
}

TokenHandle S4ULogon::processToken() {
    return std::make_shared<w4::UnixIdentity>(Impersonation::processIdentity());
}

} // namespace vq
