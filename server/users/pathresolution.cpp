/*
 * Turns the path text a client sends into a local path or an object key, and refuses what falls
 * outside the user's root. resolveRoot has to succeed on a root first, because findRoot hands out
 * only resolved ones. resolvePath then splits off the root name, joins the remainder under the
 * root's resolvedPath, canonicalises the result and tests it with isWithinRoot; S3 roots are
 * handled as text and never touch the disk. A CanonicalPathCache runs through the canonicalising
 * helpers, so paths that share directories share the disk work. Exceptions from the helpers become
 * error text in resolveRoot, resolveTokenRoot and resolvePath.
 */
#include "server/users/pathresolution.h"

#include <cerrno>
#include <exception>

#include <boost/filesystem/operations.hpp>

#include "arch/errortext.h"
#include "arch/log.h"
#include "arch/relativepath.h"
#include "server/users/networkshare.h"

namespace fs = boost::filesystem;

namespace vq {

namespace {

// The result is always false, so a caller can store the reason and refuse in one return statement;
// a null error drops the text.
bool fail(std::string* error, const std::string& message) {
    if (error)
        *error = message;
    return false;
}

bool isDotElement(const fs::path& e) { return e.native() == "."; }
bool isDotDotElement(const fs::path& e) { return e.native() == ".."; }

bool endsWithSeparator(const fs::path& p) {
    return !p.native().empty() && p.native().back() == '/';
}

// Containment by text alone, for S3 key prefixes (no file system behind them).
bool isWithinKeyPrefix(const fs::path& rootPath, const fs::path& c) {
    // Whole elements are compared, so root "/a/b" takes in "/a/b/c" but not "/a/bc".
    auto ri = rootPath.begin();
    auto ci = c.begin();
    for (; ri != rootPath.end() && ci != c.end(); ++ri, ++ci) {
        // A "." in the root ends the comparison, since all before it has matched: root "/a/."
        // accepts "/a/x".
        if (isDotElement(*ri))
            break;
        if (ri->native() != ci->native())
            return false;
    }
    return ri == rootPath.end() || isDotElement(*ri);
}

// Whether something made at c (a weakly canonical path inside rootPath) would land outside
// the root through a dangling link: the weakly canonical form follows only links whose target
// exists, and a create goes through the others. The first element of c that exists as itself
// is looked at; when it is such a link, its target with the rest of c must lie inside as well.
bool createLeavesRoot(const fs::path& rootPath, fs::path c, CanonicalPathCache& cache) {
    // Example: with root /r and a dangling link /r/l to /out, c = /r/l/f stops the walk at head
    // /r/l, the target becomes /out/f, and the answer is true. A target that is still inside goes
    // round again, because it may run into another dangling link.
    for (int hops = 0;; ++hops) {
        fs::path head = c;
        fs::file_status st;
        for (; !head.empty(); head = head.parent_path()) {
            // symlink_status looks at the link itself; status would follow it and report a
            // dangling link as missing, and the walk would pass it by.
            st = fs::symlink_status(head);
            if (st.type() != fs::file_not_found || head == head.root_path())
                break;
        }
        if (head.empty() || st.type() != fs::symlink_file)
            return false;
        // The chase is bounded: hops 0 to 7 each follow one link, and a link found at hop 8 raises
        // ELOOP.
        if (hops >= 8)
            throw fs::filesystem_error(
                "dangling link", c,
                boost::system::error_code(ELOOP, boost::system::system_category()));
        fs::path target = fs::read_symlink(head);
        // A relative target counts from the directory that holds the link, not from the server's
        // working directory.
        if (target.is_relative())
            target = head.parent_path() / target;
        // Puts back the elements below the link: c /r/l/x/y with head /r/l appends x/y to the
        // target.
        if (head != c)
            target /= c.lexically_relative(head);
        c = weaklyCanonicalPath(target, cache);
        if (!isWithinRoot(rootPath, c))
            return true;
    }
}

// Clears resolvedPath along with the flag, so that no earlier path survives beside an error text.
void markUnresolved(SandboxRoot& root, const std::string& text) {
    root.resolved = false;
    root.resolvedPath.clear();
    root.errorText = text;
}

} // namespace

u32 ResolvedPath::storageType() const { return root ? root->spec.type : PathType_File; }

std::string ResolvedPath::displayString() const {
    if (root && root->spec.type == PathType_S3)
        return "s3://" + root->spec.s3.bucketName + resolved.generic_string();
    return resolved.generic_string();
}

bool appendRelativePath(const ResolvedPath& parent, const fs::path& p, ResolvedPath* out) {
    // Both joins work on a copy, so a refusal at the second one leaves *out as it was, and out may
    // point at parent itself.
    ResolvedPath c = parent;
    if (!appendRelativePath(c.input, p, &c.input))
        return false;
    if (!appendRelativePath(c.resolved, p, &c.resolved))
        return false;
    if (out)
        *out = std::move(c);
    return true;
}

// The scan ends at the first colon or at the first character not allowed in a root name, so a
// colon further along stays part of the path. "docs:/a" gives "docs" and "/a"; ":/a" gives an
// empty name and "/a". rootName is written before rest is cut from input, so it must not be the
// same string as input.
void splitSandboxPath(const std::string& input, std::string& rootName, std::string& rest) {
    for (size_t i = 0; i < input.size(); ++i) {
        if (input[i] == ':') {
            rootName = input.substr(0, i);
            rest = input.substr(i + 1);
            return;
        }
        if (!isSandboxNameChar(input[i]))
            break;
    }
    rootName.clear();
    rest = input;
}

bool hasRootDirectory(const fs::path& p) { return p.has_root_directory(); }

bool isAbsolutePath(const fs::path& p) { return p.has_root_directory(); }

fs::path stripTrailingDot(const fs::path& p) {
    if (!isDotElement(p.filename()))
        return p;
    // A lone "." has no parent and is kept; "/." gives "/" without a second separator.
    fs::path parent = p.parent_path();
    if (parent.empty())
        return p;
    if (parent == parent.root_path())
        return parent;
    parent += "/";
    return parent;
}

void matchTrailingSeparator(const fs::path& input, fs::path& p) {
    if (p.native() == "/")
        return;
    // A final "." goes first, so that only the input's ending decides: p "/x/." becomes "/x/" for
    // input "/y/" and "/x" for input "/y".
    if (isDotElement(p.filename()))
        p = p.parent_path();
    const std::string generic = input.generic_string();
    if (!generic.empty() && generic.back() == '/' && !endsWithSeparator(p))
        p += "/";
}

bool normalizeSandboxRelativePath(const fs::path& p, fs::path* out) {
    if (p.empty()) {
        if (out)
            *out = p;
        return true;
    }
    fs::path n = p.lexically_normal();
    if (n.has_root_name() || !n.has_root_directory())
        return false;
    matchTrailingSeparator(p, n);
    // Normalising cancels each ".." against the name before it, so "/a/../b" has become "/b" and
    // passes. One that is still here had no name left to cancel and would climb above the root.
    for (const fs::path& e : n)
        if (isDotDotElement(e))
            return false;
    if (out)
        *out = std::move(n);
    return true;
}

// Recursion canonicalises the parent through the cache and joins the last name to the result. With
// /a/b cached as /x, a path /a/b/c whose c is no link costs a single symlink_status, of /x/c.
fs::path canonicalPath(const fs::path& p, CanonicalPathCache& cache) {
    auto hit = cache.find(p);
    if (hit != cache.end())
        return hit->second;
    const fs::path abs = p.is_absolute() ? p : fs::absolute(p);
    const fs::path name = abs.filename();
    const fs::path parent = abs.parent_path();
    fs::path result;
    // These forms have no plain last name to join, so boost gets the whole path. The recursion
    // from an absolute path ends here too, at "/".
    if (abs.has_root_name() || parent.empty() || name.empty() || isDotElement(name) ||
        isDotDotElement(name) || name.native() == "/") {
        result = fs::canonical(abs);
    } else {
        // Each directory on the way is canonicalised once; only the last element is looked at.
        fs::path joined = canonicalPath(parent, cache) / name;
        const fs::file_status st = fs::symlink_status(joined);
        if (st.type() == fs::symlink_file || !fs::exists(st))
            result = fs::canonical(abs);  // follows the link, or throws boost's own error
        else
            result = std::move(joined);
    }
    // The key is p as given, so a relative and an absolute spelling of one path have separate
    // entries. A path that throws is not stored and is looked up again next time.
    cache.emplace(p, result);
    return result;
}

namespace {

// boost::filesystem::weakly_canonical's steps, with the existing head canonicalised through
// the cache. A ".." in the missing tail is cancelled by text, and what the shortened path then
// names may exist after all, through a link ("missing/../link/x"): that path is looked at
// again, so no link is left uncanonicalised in the result.
fs::path weaklyCanonical(const fs::path& p, CanonicalPathCache& cache, int rounds) {
    fs::path head(p);
    fs::path::iterator itr = p.end();
    for (; !head.empty(); --itr) {
        // status follows links, so a dangling link counts as missing and ends up in the tail under
        // its own name. head and itr step back together, which leaves the missing elements from
        // itr to the end.
        const fs::file_status st = fs::status(head);
        if (st.type() != fs::file_not_found)
            break;
        head.remove_filename();
    }
    fs::path tail;
    bool tailHasDots = false;
    bool tailClimbs = false;
    for (; itr != p.end(); ++itr) {
        tail /= *itr;
        if (isDotElement(*itr) || isDotDotElement(*itr))
            tailHasDots = true;
        if (isDotDotElement(*itr))
            tailClimbs = true;
    }
    // Nothing of a relative path exists, so there is no directory to canonicalise and only the
    // text is tidied.
    if (head.empty())
        return p.lexically_normal();
    head = canonicalPath(head, cache);
    if (tail.empty())
        return head;
    if (!tailHasDots)
        return head / tail;
    fs::path normal = (head / tail).lexically_normal();
    // Example: /r/missing/../link/x has head /r and normalises to /r/link/x. If /r/link points to
    // /out, only another round turns that into /out/x. Without a ".." the tail still names missing
    // things, and an unchanged text would give the same result again.
    if (!tailClimbs || normal == p)
        return normal;
    // At most eight further rounds run; needing one more raises ELOOP.
    if (rounds >= 8)
        throw fs::filesystem_error(
            "weakly canonical path", p,
            boost::system::error_code(ELOOP, boost::system::system_category()));
    return weaklyCanonical(normal, cache, rounds + 1);
}

} // namespace

fs::path weaklyCanonicalPath(const fs::path& p, CanonicalPathCache& cache) {
    return weaklyCanonical(p, cache, 0);
}

bool isWithinRoot(const fs::path& rootPath, const fs::path& c) {
    auto ri = rootPath.begin();
    auto ci = c.begin();
    fs::path a;
    fs::path b;
    // Different names can still be one directory, for instance through a bind mount, so
    // fs::equivalent compares the leading paths a and b built up so far. Equal names skip that
    // disk access.
    for (; ri != rootPath.end() && ci != c.end(); ++ri, ++ci) {
        a /= *ri;
        b /= *ci;
        if (ri->native() != ci->native() && !fs::equivalent(a, b))
            break;
    }
    // Root elements left over mean that c is too short or differs, so the root's parent is not
    // within it, while the root itself is. An empty rootPath would accept every c, so callers pass
    // the path of a resolved root.
    return ri == rootPath.end();
}

int PathResolution::resolveRoot(const std::string& rootName, SandboxRoot& root) {
    // Reset first, so that each failing return below leaves a root that findRoot refuses.
    root.resolved = false;
    root.resolvedPath.clear();
    // Links may have changed since the last logon: look at the disk afresh.
    root.cache.clear();
    if (root.spec.type == PathType_S3) {
        // An empty S3 path passes the normalising and leaves resolvedPath empty; resolvePath then
        // takes the client's path as the whole key path.
        fs::path n;
        if (!normalizeSandboxRelativePath(fs::path(root.spec.path), &n)) {
            root.errorText = "Sandbox directory " + rootName + " must be an absolute path.";
            return Root_Refused;
        }
        root.resolvedPath = n;
        root.resolved = true;
        root.errorText.clear();
        return Root_Resolved;
    }
    try {
        fs::path p(root.spec.path);
        // A relative root would depend on the server's working directory.
        if (!isAbsolutePath(p)) {
            root.errorText = "Sandbox directory " + rootName + " must be an absolute path.";
            return Root_Refused;
        }
        // This also fills root.cache with the directories leading to the root, from which
        // resolvePath starts.
        p = canonicalPath(p, root.cache);
        if (!fs::is_directory(fs::status(p))) {
            root.errorText = "Sandbox path " + rootName + " must be a directory.";
            return Root_Refused;
        }
        std::string message;
        // The share is tested with the canonical path, because a link in spec.path may lead onto
        // or off the mount.
        if (!root.spec.shareName.empty() &&
            !NetworkShares::isOnShare(p.string(), root.spec.shareName, &message)) {
            root.errorText = "Failed to resolve sandbox directory " + rootName + " :" + message;
            return Root_Error;
        }
        root.resolvedPath = p;
        root.resolved = true;
        root.errorText.clear();
        return Root_Resolved;
    } catch (const fs::filesystem_error& e) {
        root.errorText = "Failed to resolve sandbox directory " + rootName + " :" +
                         w4::systemErrorText(e.code().value());
    } catch (const std::exception&) {
        root.errorText = "Failed to resolve sandbox directory " + rootName + ".";
    }
    return Root_Error;
}

int PathResolution::resolveTokenRoot(const std::string& ownerRootName,
                                     const PathSpecification& ownerSpec,
                                     SandboxRoot& tokenRoot) {
    // The owner's root is resolved into a local record that serves only this comparison; just its
    // error text can reach tokenRoot.
    SandboxRoot owner(ownerSpec);
    const int ownerResult = resolveRoot(ownerRootName, owner);
    if (ownerResult != Root_Resolved) {
        markUnresolved(tokenRoot, owner.errorText);
        tokenRoot.cache.clear();
        return ownerResult;
    }
    const int tokenResult = resolveRoot(std::string(), tokenRoot);
    if (tokenResult != Root_Resolved)
        return tokenResult;
    bool inside = false;
    // Comparing may go to the disk, and a directory can vanish after both roots were resolved, so
    // this step has its own handler.
    try {
        inside = ownerSpec.type == PathType_S3
                     ? isWithinKeyPrefix(owner.resolvedPath, tokenRoot.resolvedPath)
                     : isWithinRoot(owner.resolvedPath, tokenRoot.resolvedPath);
    } catch (const fs::filesystem_error& e) {
        markUnresolved(tokenRoot, "Failed to resolve sandbox directory " + ownerRootName + " :" +
                                      w4::systemErrorText(e.code().value()));
        tokenRoot.cache.clear();
        return Root_Error;
    }
    // resolveRoot has already marked tokenRoot as resolved. That has to be taken back, or findRoot
    // would hand out a root outside the owner's.
    if (!inside) {
        markUnresolved(tokenRoot, "Token path is located outside of the root directory " +
                                      ownerRootName + ".");
        tokenRoot.cache.clear();
        return Root_Outside;
    }
    return Root_Resolved;
}

const SandboxRoot* PathResolution::findRoot(const SandboxRoots& roots,
                                            const std::string& rootName, std::string* error) {
    auto it = roots.find(rootName);
    if (it == roots.end()) {
        fail(error, "No such root path: " + rootName);
        return nullptr;
    }
    if (!it->second.resolved) {
        fail(error, it->second.errorText);
        return nullptr;
    }
    return &it->second;
}

SandboxRoot* PathResolution::findRoot(SandboxRoots& roots, const std::string& rootName,
                                      std::string* error) {
    // The cast only removes the const added for the call; the map itself came in as non-const.
    return const_cast<SandboxRoot*>(
        findRoot(static_cast<const SandboxRoots&>(roots), rootName, error));
}

bool PathResolution::getRoot(SandboxRoots& roots, SandboxRoot** out, const fs::path& input,
                             std::string* error) {
    if (roots.empty()) {
        *out = nullptr;
        return true;
    }
    std::string rootName;
    std::string rest;
    splitSandboxPath(input.string(), rootName, rest);
    auto it = roots.find(rootName);
    if (it == roots.end())
        return fail(error, "No such root path: " + rootName);
    *out = &it->second;
    return true;
}

bool PathResolution::resolvePath(const SandboxRoots& roots, ResolvedPath& path,
                                 std::string* error, CanonicalPathCache* cache,
                                 bool allowMissing, bool resolveFinalLink) {
    const std::string input = path.input.string();
    if (input.empty())
        return fail(error, "Input path can not be empty.");
    // The system reads a path only up to a NUL, so the name checked would not be the one used.
    if (input.find('\0') != std::string::npos)
        return fail(error, "Input path can not contain a NUL character.");
    try {
        if (roots.empty()) {
            if (!isAbsolutePath(path.input) || !isAbsolutePath(path.input.lexically_normal()))
                return fail(error, "Path " + input + " must be absolute.");
            // symlink_status does not follow a final link, so a dangling one counts as present
            // here, and resolveFinalLink plays no part without roots.
            if (!allowMissing) {
                boost::system::error_code ec;
                path.status = fs::symlink_status(path.input, ec);
                if (ec || !fs::exists(path.status))
                    return fail(error, "No such file or directory: " + input + ".");
            }
            // Without roots no link is followed: the path is kept as given, apart from a final
            // ".".
            path.resolved = stripTrailingDot(path.input);
            path.root = nullptr;
            return true;
        }

        std::string rootName;
        std::string restText;
        splitSandboxPath(input, rootName, restText);
        const SandboxRoot* root = findRoot(roots, rootName, error);
        if (!root)
            return false;
        // The root is read-only here and may be in use by other threads, so new entries go into
        // the caller's cache, where they also serve its next paths, or into a local one. The copy
        // keeps entries the cache already has.
        CanonicalPathCache local;
        CanonicalPathCache& work = cache ? *cache : local;
        for (const auto& entry : root->cache)
            work.insert(entry);

        const fs::path rest(restText);
        // "docs:x" is refused here, "docs:/x" goes on.
        if (!hasRootDirectory(rest) || !hasRootDirectory(rest.lexically_normal()))
            return fail(error, "Path " + input + " must be absolute.");

        // Existence is not examined for S3: status stays unwritten even when allowMissing is
        // false.
        if (root->spec.type == PathType_S3) {
            fs::path n;
            if (!normalizeSandboxRelativePath(rest, &n))
                return fail(error, "Input path " + input + " is located outside of the root directory.");
            // The normal form is joined, so one key never has two spellings.
            if (!root->resolvedPath.empty()) {
                fs::path joined;
                if (!appendRelativePath(root->resolvedPath, n, &joined))
                    return fail(error, "Input path " + input + " is located outside of the root directory.");
                n = std::move(joined);
            }
            path.resolved = fs::path(n.generic_string());
            path.root = root;
            return true;
        }

        fs::path j;
        if (!appendRelativePath(root->resolvedPath, rest, &j))
            return fail(error, "Input path " + input +
                                   " cannot contain a root path (e.g. drive letter).");
        j.make_preferred();
        fs::path c;
        if (allowMissing) {
            c = weaklyCanonicalPath(j, work);
            // createLeavesRoot expects a path inside the root, so containment is tested first. A c
            // that is already outside skips it and is refused by the common check below.
            if (isWithinRoot(root->resolvedPath, c) &&
                createLeavesRoot(root->resolvedPath, c, work))
                return fail(error, "Input path " + input +
                                       " is located outside of the root directory.");
        } else {
            // Taken from the joined path before links are followed, so the caller can see that the
            // final element is a link.
            path.status = fs::symlink_status(j);
            if (path.status.type() == fs::symlink_file && !resolveFinalLink) {
                // The link may dangle here: its directory is canonicalised and its own name kept,
                // where canonicalPath would throw. A link whose target exists is still followed,
                // and the target must lie inside the root.
                c = weaklyCanonicalPath(j, work);
            } else {
                try {
                    c = canonicalPath(j, work);
                } catch (const fs::filesystem_error&) {
                    // Whether something outside the root exists is not the user's to learn.
                    fs::path w = weaklyCanonicalPath(j, work);
                    if (!isWithinRoot(root->resolvedPath, w))
                        return fail(error, "Input path " + input +
                                               " is located outside of the root directory.");
                    // A failure inside the root goes on to the outer handler, which reports the
                    // system's text.
                    throw;
                }
            }
        }
        // Canonicalising can drop a trailing separator, so the one the client wrote is put back.
        matchTrailingSeparator(path.input, c);
        // The test needs the canonical form: with root /r, the joined path /r/../x arrives here as
        // /x and is refused.
        if (!isWithinRoot(root->resolvedPath, c))
            return fail(error, "Input path " + input + " is located outside of the root directory.");
        if (!isAbsolutePath(c))
            return fail(error, "Input path " + input + " did not resolve to an absolute path.");
        // resolved and root are written only after all checks, so a refused path keeps their
        // former values, though status may have changed.
        path.resolved = c.make_preferred();
        path.root = root;
        return true;
    } catch (const fs::filesystem_error& e) {
        // The exception text can name paths behind links, so it goes to the log; the client gets
        // the system's text and its own input.
        QV_LOG_ERROR("Sandbox resolution failed: %s", e.what());
        return fail(error, "Failed to resolve path: " + w4::systemErrorText(e.code().value()) +
                               ": \"" + input + "\"");
    } catch (const std::exception& e) {
        QV_LOG_ERROR("Sandbox resolution failed: %s", e.what());
        return fail(error, "Failed to resolve path: " + input);
    }
}

} // namespace vq
