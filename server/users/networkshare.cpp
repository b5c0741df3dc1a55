/*
 * Tells from the kernel's mount table whether a network share is mounted and whether a path lies
 * on it. Nothing is mounted here: connecting means finding an entry with a network file system
 * type and the very same source. The table is read and parsed afresh for each question, so the
 * answers follow mounts that come and go. The only shared state is the table's path, which a mutex
 * guards.
 */
#include "server/users/networkshare.h"

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include "arch/audit.h"
#include "arch/errortext.h"

namespace vq {

namespace {

constexpr const char* kProcMountInfo = "/proc/self/mountinfo";

std::mutex sMountInfoPathLock;
// Empty selects kProcMountInfo; setMountInfoPath() with an empty string returns to it.
std::string sMountInfoPath;

std::string mountInfoPath() {
    // The result is a copy made under the lock, so a concurrent setMountInfoPath() cannot change
    // it while the file is being opened.
    std::lock_guard<std::mutex> lock(sMountInfoPathLock);
    return sMountInfoPath.empty() ? std::string(kProcMountInfo) : sMountInfoPath;
}

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// True when path is mountPoint or lies below it (both canonical).
bool liesUnder(const std::string& path, const std::string& mountPoint) {
    // The root needs its own case: for "/home" the character after the prefix "/" is 'h', so the
    // test below would fail.
    if (mountPoint == "/")
        return !path.empty() && path[0] == '/';
    if (path.compare(0, mountPoint.size(), mountPoint) != 0)
        return false;
    // The prefix must end at a component boundary: "/mnt/data2" starts with "/mnt/data", but its
    // character at index 9 is '2', so it does not lie under it.
    return path.size() == mountPoint.size() || path[mountPoint.size()] == '/';
}

} // namespace

std::string NetworkShares::decodeMountField(const std::string& field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        // Three octal digits must follow the backslash; a shorter tail such as "\04" is kept as it
        // stands.
        if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) &&
            isOctal(field[i + 2]) && isOctal(field[i + 3])) {
            // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space. Output is not scanned again, so
            // "\134040" becomes a backslash followed by "040".
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::vector<MountEntry> NetworkShares::parseMountInfo(const std::string& text) {
    // <id> <parent> <major:minor> <root> <mount point> <options> [<optional>...] - <fs type>
    // <source> <super options>
    std::vector<MountEntry> entries;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::vector<std::string> fields;
        std::string f;
        // Splitting comes before decoding, so a mount point with an escaped space stays one field.
        while (in >> f)
            fields.push_back(f);
        // The number of optional fields varies, so the separator is searched for from index 6,
        // after the six fixed fields. In "36 35 98:0 / /mnt rw master:1 - cifs //srv/data rw" it
        // is at 7, the type at 8 and the source at 9.
        size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-")
            ++dash;
        // Also drops a line without a separator, where dash has run up to the field count.
        if (fields.size() < 6 || dash + 2 >= fields.size())
            continue;
        entries.push_back(MountEntry{decodeMountField(fields[4]), decodeMountField(fields[dash + 1]),
                                     decodeMountField(fields[dash + 2])});
    }
    return entries;
}

bool NetworkShares::readMountTable(std::vector<MountEntry>* out) {
    std::ifstream in(mountInfoPath());
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        return false;
    *out = parseMountInfo(text.str());
    return true;
}

bool NetworkShares::isNetworkFsType(const std::string& fsType) {
    return fsType == "cifs" || fsType == "smb3" || fsType == "nfs" || fsType == "nfs4";
}

int NetworkShares::notConnectedError() { return ENOTCONN; }

// The user name and password are not used. The source is compared as text, so "//srv/data" and
// "//srv/data/" count as different shares. The message is set on success too.
bool NetworkShares::connectNetworkShare(const std::string& shareName,
                                        const std::string& /*userName*/,
                                        const std::string& /*password*/, std::string* message) {
    std::vector<MountEntry> table;
    if (!readMountTable(&table)) {
        // EIO is used when errno is 0, so that the message still describes an error.
        const int err = errno ? errno : EIO;
        if (message)
            *message = w4::systemErrorText(err);
        return false;
    }
    for (const MountEntry& e : table) {
        if (isNetworkFsType(e.fsType) && e.source == shareName) {
            if (message)
                *message = "already connected";
            return true;
        }
    }
    if (message)
        *message = w4::systemErrorText(notConnectedError());
    return false;
}

// A share that is not mounted does not stop the loop; each root that names a share gets an audit
// entry with its result. The password is not part of that entry.
void NetworkShares::connectShares(const std::map<std::string, SandboxRoot>& roots,
                                  const std::string& actorName) {
    for (const auto& [rootName, root] : roots) {
        const PathSpecification& spec = root.spec;
        if (spec.shareName.empty())
            continue;
        std::string message;
        const bool ok = connectNetworkShare(spec.shareName, spec.userName, spec.password, &message);
        w4::auditNetworkShareAccess(actorName, w4::AuditNetworkShare{spec.shareName, spec.userName},
                                    ok, message);
    }
}

// Works on the text of the path alone, so the caller must resolve links and ".." first.
bool NetworkShares::isOnShare(const std::string& canonicalPath, const std::string& shareName,
                              std::string* message) {
    std::vector<MountEntry> table;
    if (!readMountTable(&table)) {
        const int err = errno ? errno : EIO;
        if (message)
            *message = w4::systemErrorText(err);
        return false;
    }
    // A later mount over the same or a leading path hides the earlier ones.
    const MountEntry* on = nullptr;
    // Keeps the last match instead of the longest. If a local file system was mounted later over
    // part of the share, paths below it find that entry and the answer is false.
    for (const MountEntry& e : table)
        if (liesUnder(canonicalPath, e.mountPoint))
            on = &e;
    if (on && isNetworkFsType(on->fsType) && on->source == shareName)
        return true;
    if (message)
        *message = w4::systemErrorText(notConnectedError());
    return false;
}

void NetworkShares::setMountInfoPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(sMountInfoPathLock);
    sMountInfoPath = path;
}

} // namespace vq
