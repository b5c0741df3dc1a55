// Resolution of client paths inside a user's sandbox roots, and of the roots themselves.
//
// Path syntax of a sandboxed user: "<root>:<rest>" where <root> is made of sandbox name
// characters (an empty <root> names the empty-named root), or a bare <rest>, which names the
// empty-named root. <rest> is a POSIX path that must begin with '/': it is relative to the root
// as if the root were "/". A user who is not sandboxed names ordinary absolute paths.
//
// A File root is resolved once per logon to the canonical path of its directory; each client
// path is joined under it, canonicalised with symbolic links followed, and refused when the
// canonical form leaves the root. A File root that names a network share resolves only while
// its directory lies on a mount of that share (NetworkShares). S3 roots are only checked
// lexically: keys have no links.
//
// Thread safety: everything here reads its arguments only; a user's roots are read-only once
// the logon that resolved them has finished, so any number of threads may resolve at once.
// File-system calls run with the calling thread's file-system identity.
#pragma once

#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "arch/types.h"
#include "server/users/sandbox.h"

namespace vq {

// A user's roots by root name; empty: not sandboxed (the same type as User's).
using SandboxRoots = std::map<std::string, SandboxRoot>;

// A client path and what it resolved to. Made with the input set; resolvePath fills the rest.
struct ResolvedPath {
    boost::filesystem::path input;
    // Not sandboxed or File root: a local path. S3 root: the object key path, "/" first.
    boost::filesystem::path resolved;
    // The root the path lies in (it lives in the user's root map: the record must not outlive
    // the user); null for a user who is not sandboxed.
    const SandboxRoot* root = nullptr;
    // The target's status without following a final link; written only when existence is
    // examined, otherwise type_unknown with perms_not_known.
    boost::filesystem::file_status status{boost::filesystem::type_unknown,
                                          boost::filesystem::perms_not_known};

    ResolvedPath() = default;
    explicit ResolvedPath(const boost::filesystem::path& in) : input(in) {}

    // PathType_File or PathType_S3 of the root; PathType_File without a root.
    u32 storageType() const;
    // resolved with '/' separators; "s3://<bucket>" in front for an S3 root.
    std::string displayString() const;
};

// The record of a path below an already resolved one: p joined under both input and resolved,
// root and status kept; nothing is resolved or checked again. False, with *out unchanged, when
// p has a root name ("//host"). out may be null.
[[nodiscard]] bool appendRelativePath(const ResolvedPath& parent, const boost::filesystem::path& p,
                                      ResolvedPath* out);

// Path helpers.
// Splits "<root>:<rest>"; no valid prefix: rootName empty and rest the whole input.
void splitSandboxPath(const std::string& input, std::string& rootName, std::string& rest);
bool hasRootDirectory(const boost::filesystem::path& p);
// Absolute in the POSIX sense: has a root directory.
bool isAbsolutePath(const boost::filesystem::path& p);
// "/a/b/." -> "/a/b/", "/." -> "/"; other paths unchanged.
boost::filesystem::path stripTrailingDot(const boost::filesystem::path& p);
// Gives p a trailing separator exactly when input has one (p "/" is left alone).
void matchTrailingSeparator(const boost::filesystem::path& input, boost::filesystem::path& p);
// Empty, or a root-relative path ("/...") whose normal form has no root name and climbs
// nowhere above the root. out (may be null) gets the normal form.
[[nodiscard]] bool normalizeSandboxRelativePath(const boost::filesystem::path& p,
                                                boost::filesystem::path* out);

// boost::filesystem's canonical and weakly canonical forms, through the cache: every directory
// on the way is canonicalised once and remembered. canonicalPath throws
// boost::filesystem::filesystem_error when p does not exist, as boost's does. Unlike boost's,
// weaklyCanonicalPath looks again at what a ".." in the missing part leads to, so a link reached
// that way ("missing/../link/x") is followed instead of being kept in the result.
boost::filesystem::path canonicalPath(const boost::filesystem::path& p, CanonicalPathCache& cache);
boost::filesystem::path weaklyCanonicalPath(const boost::filesystem::path& p,
                                            CanonicalPathCache& cache);

// True when every element of rootPath is matched by c's leading elements, element by element,
// as text or as the same file-system object. Throws filesystem_error as boost's equivalent does.
bool isWithinRoot(const boost::filesystem::path& rootPath, const boost::filesystem::path& c);

class PathResolution {
public:
    enum RootResult : int {
        Root_Resolved = 0,
        Root_Refused = 1,   // reason in root.errorText
        Root_Error = 2,     // the file system failed; text in root.errorText
        Root_Outside = 3,   // resolveTokenRoot only: the root lies outside the owner's root
    };

    // Resolves one root at logon (User::resolveSandboxRoot): sets resolvedPath and resolved,
    // or errorText. Returns Root_Resolved, Root_Refused or Root_Error.
    [[nodiscard]] static int resolveRoot(const std::string& rootName, SandboxRoot& root);

    // A token user's root: resolves the owner's root (ownerSpec, named ownerRootName) and
    // tokenRoot, then checks that tokenRoot lies inside the owner's root by the same
    // containment rule as resolvePath. Root_Outside (tokenRoot left unresolved) means the
    // token no longer gives access. The owner root failing gives its result and text.
    [[nodiscard]] static int resolveTokenRoot(const std::string& ownerRootName,
                                              const PathSpecification& ownerSpec,
                                              SandboxRoot& tokenRoot);

    // Resolves path.input for a user with these roots (empty: not sandboxed). error and cache
    // may be null. allowMissing: the target need not exist (status not written).
    // resolveFinalLink: a final symbolic link must resolve.
    [[nodiscard]] static bool resolvePath(const SandboxRoots& roots, ResolvedPath& path,
                                          std::string* error, CanonicalPathCache* cache,
                                          bool allowMissing, bool resolveFinalLink);

    // The resolved root of that name; null with "No such root path: <name>" or the root's
    // error text.
    [[nodiscard]] static const SandboxRoot* findRoot(const SandboxRoots& roots,
                                                     const std::string& rootName,
                                                     std::string* error);
    [[nodiscard]] static SandboxRoot* findRoot(SandboxRoots& roots, const std::string& rootName,
                                               std::string* error);

    // The root named by input's prefix, resolved or not: *out null and true for empty roots;
    // false with "No such root path: <name>" when there is none.
    [[nodiscard]] static bool getRoot(SandboxRoots& roots, SandboxRoot** out,
                                      const boost::filesystem::path& input, std::string* error);
};

} // namespace vq
