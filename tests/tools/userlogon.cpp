// Logs accounts on as a server would, for tests that need the server under another identity
// (started through setpriv as a user that is not root).
//
// Prints "self <account> elevated <0|1>", then reads lines from standard input:
//   password <name> <password>   a password logon
//   trusted <name>               a trusted logon with the SID NSS gives for the name
// and answers each with "<name> ok" or "<name> refused".
#include <iostream>
#include <sstream>
#include <string>

#include "arch/winsid.h"
#include "server/users/superusers.h"
#include "server/users/user.h"

int main() {
    vq::User::initialize("", {}, {});
    std::cout << "self " << vq::Superusers::processAccountName() << " elevated "
              << (vq::User::isServerElevated() ? 1 : 0) << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string mode, name, password;
        in >> mode >> name;
        std::getline(in >> std::ws, password);
        bool ok = false;
        if (mode == "password") {
            ok = vq::User::makeNamedUser(name)->authenticate(password);
        } else if (mode == "trusted") {
            w4::WinSID sid;
            (void)w4::WinSID::fromUserName(name, &sid);  // unknown: empty, which is refused
            ok = vq::User::makeTrustedUser(name, sid)->authenticate("");
        }
        std::cout << name << (ok ? " ok" : " refused") << std::endl;
    }
    return 0;
}
