// Network shares of File sandbox roots.
//
// The server does not mount anything: mounting is the administrator's (fstab, autofs). A share
// counts as connected when the mount table has a cifs, smb3, nfs or nfs4 mount whose source is
// the share name, and a root that names a share resolves only when its directory's canonical
// path lies on such a mount, so nothing is ever written to a bare mount-point directory. The
// share's user name and password are kept with the root (and masked or sealed) but not used.
//
// The mount table is read from /proc/self/mountinfo, or from the file set with
// setMountInfoPath (tests). Any thread may call these; each call reads the table afresh.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "server/users/sandbox.h"

namespace vq {

// One line of the mount table, octal escapes (\040 and the like) decoded.
struct MountEntry {
    std::string mountPoint;
    std::string fsType;
    std::string source;
};

class NetworkShares {
public:
    // Reads the mount table; false when it cannot be read.
    [[nodiscard]] static bool readMountTable(std::vector<MountEntry>* out);
    // Parses mountinfo text; lines that do not parse are skipped.
    static std::vector<MountEntry> parseMountInfo(const std::string& text);
    // "\040" -> ' ' and the like; other text unchanged.
    static std::string decodeMountField(const std::string& field);
    // cifs, smb3, nfs, nfs4.
    static bool isNetworkFsType(const std::string& fsType);

    // One connection attempt: true with "already connected" when the share is mounted;
    // otherwise false with the system's text for "not connected". message may be null.
    [[nodiscard]] static bool connectNetworkShare(const std::string& shareName,
                                                  const std::string& userName,
                                                  const std::string& password,
                                                  std::string* message);

    // Connects the share of every root that names one, in root-name order, and writes one
    // audit record per attempt under actorName. A failure does not stop the loop.
    static void connectShares(const std::map<std::string, SandboxRoot>& roots,
                              const std::string& actorName);

    // Whether canonicalPath (already canonical) lies on a network mount whose source is
    // shareName: the mount it lies on is the last table entry whose mount point is one of its
    // leading paths. False, with *message, otherwise or when the table cannot be read.
    [[nodiscard]] static bool isOnShare(const std::string& canonicalPath,
                                        const std::string& shareName, std::string* message);

    // The errno given for a share that is not mounted (ENOTCONN).
    static int notConnectedError();

    // Tests: read the mount table from this file instead; empty restores /proc/self/mountinfo.
    static void setMountInfoPath(const std::string& path);
};

} // namespace vq
