// The file-system methods: listings, roots and disk usage, and making directories and files,
// removals and moves. Every handler queues its body on the connection's "API requests"
// processor; each body impersonates the caller and resolves every client path inside the
// caller's sandbox before any disk or bucket is touched, then works on the local file system
// or on the S3 root the path lies in.
//
// Listing bodies poll the connection's TerminateFlag between entries; the change bodies are
// not bound to it, so a removal or move that started runs to its end after the client left.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "arch/jsonnode.h"
#include "arch/jsonwriter.h"
#include "server/api/apimanager.h"
#include "server/api/apimethodhelpers.h"
#include "server/files/filehash.h"
#include "server/files/filesystem.h"
#include "server/files/s3filesystem.h"
#include "server/users/pathresolution.h"

namespace vq {

namespace {

// The prefixes end in a colon and a space because the jobs append the message of the resolver or
// the storage layer to them.
constexpr const char* kListingFailed = "Unable to retrieve file system listing: ";
constexpr const char* kMkdirFailed = "Unable to create directory: ";
// A whole message, not a prefix: mkdirJob compares the S3 answer with it, so the two texts must
// stay identical.
constexpr const char* kMkdirExists = "Unable to create directory: directory already exists.";
constexpr const char* kMkFileFailed = "Unable to make file: ";

// Wraps the single name of a request in a list for the parser. A request without a hash type
// arrives here as an empty string.
u32 hashTypesOf(const std::string& name) { return parseHashTypes({name}); }

bool isS3(const ResolvedPath& path) { return path.storageType() == PathType_S3; }

// Puts the thread back to the process identity when a body ends, however it ends.
class Impersonation {
public:
    // Failure is kept in mOk and not thrown, so each job has to test ok() before it resolves a
    // path. The user is held by reference and must outlive the guard; the jobs ensure that by
    // holding a User::Ptr.
    explicit Impersonation(User& user) : mUser(user), mOk(user.impersonate()) {}
    // Runs even when ok() is false. The result is dropped because a destructor has no way to
    // report it.
    ~Impersonation() { (void)mUser.revertImpersonation(); }
    // A copy would revert the identity a second time, possibly in the middle of a job.
    Impersonation(const Impersonation&) = delete;
    Impersonation& operator=(const Impersonation&) = delete;
    bool ok() const { return mOk; }

private:
    User& mUser;
    bool mOk;
};

// The resolver follows a final link that leads somewhere inside the root; a removal or move
// acts on the link itself, which lies in the directory its parent resolves to.
bool resolveOwnEntry(const User& user, ResolvedPath& path, std::string* error, bool allowMissing)
{
    // This first resolution decides whether the path is accepted at all. When a later step finds
    // nothing to correct, or cannot tell, the function returns true with this result unchanged.
    if (!user.resolvePath(path, error, nullptr, allowMissing, false))
        return false;
    if (!user.isSandboxed() || isS3(path))
        return true;
    const std::string input = path.input.string();
    // Splits the client's text at its last slash: "/data/link" gives the name "link" and the
    // parent "/data". Text without a slash keeps the first resolution.
    const size_t slash = input.rfind('/');
    if (slash == std::string::npos)
        return true;
    const std::string name = input.substr(slash + 1);
    // These endings name no directory entry that could itself be a link. "/data/link/" has an
    // empty last name, so it keeps the target the resolver found.
    if (name.empty() || name == "." || name == "..")
        return true;
    std::string parentText = input.substr(0, slash);
    // A root needs its slash back after the cut: "/link" leaves an empty parent that becomes "/",
    // and "C:/link" leaves "C:" that becomes "C:/".
    if (parentText.empty() || parentText.back() == ':')
        parentText += '/';
    ResolvedPath parent{boost::filesystem::path(parentText)};
    // Not an error: the path itself was already resolved above, so that result stands.
    if (!user.resolvePath(parent, nullptr, nullptr, false, true))
        return true;
    const boost::filesystem::path own = parent.resolved / name;
    struct stat st;
    // lstat does not follow the final link, so the test sees the entry itself. Ordinary files,
    // directories and missing entries keep the first resolution.
    if (::lstat(own.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        path.resolved = own;
        // The root changes together with the resolved path, so that both come from the same
        // resolution of the parent.
        path.root = parent.root;
    }
    return true;
}

RequestHandlerResult impersonationFailed()
{
    return RequestHandlerResult("Unable to impersonate user.", ErrorType_OperationFailed);
}

// Adds the prefix but keeps the storage layer's error code, so the client can still tell the kinds
// of failure apart.
RequestHandlerResult failedWith(const std::string& prefix, const Response& r)
{
    return RequestHandlerResult(prefix + r.message, r.code);
}

// Copied into the queued body, which can run after the handler has returned and so must not refer
// to the handler's locals.
struct ListParams {
    std::string path;
    bool statOnly = false;
    std::string hashType;
    std::string resultAs;
};

// One path into one listing; the listing's error is left to the caller.
Response listOne(const User& user, const std::string& clientPath, bool statOnly, u32 hashTypes,
                 const std::atomic<bool>* terminate, FileListing& listing)
{
    ResolvedPath path{boost::filesystem::path(clientPath)};
    std::string error;
    if (!user.resolvePath(path, &error, nullptr, false, true))
        return Response(error, ErrorType_FileSystemError);
    if (isS3(path)) {
        // Set before the listing starts, so a listing that fails still says which hash types its
        // storage supports.
        listing.supportedHashTypes = HashType_S3;
        return s3file::list(path, statOnly, hashTypes, terminate, &listing);
    }
    listing.supportedHashTypes = LOCAL_LISTING_HASH_TYPES;
    if (!listDirectory(path, statOnly, terminate, hashTypes, listing, &error))
        return Response(error, ErrorType_FileSystemError);
    return Response();
}

// Lists one path. Unlike in lsListJob, a path that cannot be listed fails the whole request.
RequestHandlerResult lsJob(const User::Ptr& user, const ListParams& p,
                           const std::atomic<bool>* terminate, FileListing* listing)
{
    Impersonation as(*user);
    if (!as.ok())
        return impersonationFailed();
    // The option travels inside the listing because the closure that writes the result sees
    // nothing but the request's value.
    listing->resultAs = p.resultAs;
    const Response r = listOne(*user, p.path, p.statOnly, hashTypesOf(p.hashType), terminate,
                               *listing);
    if (!r.success)
        return failedWith(kListingFailed, r);
    return RequestHandlerResult();
}

// Lists many paths under one impersonation. Once that succeeds the request succeeds too, and each
// failure is recorded in its own listing.
RequestHandlerResult lsListJob(const User::Ptr& user, const std::vector<std::string>& paths,
                               bool statOnly, const std::string& hashType,
                               const std::atomic<bool>* terminate,
                               std::vector<FileListing>* listings)
{
    Impersonation as(*user);
    if (!as.ok())
        return impersonationFailed();
    const u32 hashTypes = hashTypesOf(hashType);
    // One slot for each path, in request order. With three paths of which the second fails, the
    // client still gets three listings, the second carrying the error, and can match them by
    // position.
    listings->assign(paths.size(), FileListing());
    for (size_t i = 0; i < paths.size(); ++i) {
        FileListing& listing = (*listings)[i];
        const Response r = listOne(*user, paths[i], statOnly, hashTypes, terminate, listing);
        if (!r.success)
            listing.error = kListingFailed + r.message;
    }
    return RequestHandlerResult();
}

// Takes no client path, so there is nothing to resolve; listRoots works from the user alone.
RequestHandlerResult lsRootsJob(const User::Ptr& user, FileListing* listing)
{
    Impersonation as(*user);
    if (!as.ok())
        return impersonationFailed();
    std::string error;
    if (!listRoots(*user, *listing, &error))
        return RequestHandlerResult(kListingFailed + error, ErrorType_FileSystemError);
    return RequestHandlerResult();
}

// Sums the usage below one path. The storage kind is known only after resolution, so the choice
// between S3 and the local disk comes after it.
RequestHandlerResult duJob(const User::Ptr& user, const std::string& clientPath,
                           const std::atomic<bool>* terminate, u64* total)
{
    Impersonation as(*user);
    if (!as.ok())
        return impersonationFailed();
    ResolvedPath path{boost::filesystem::path(clientPath)};
    std::string error;
    if (!user->resolvePath(path, &error, nullptr, false, true))
        return RequestHandlerResult(kListingFailed + error, ErrorType_FileSystemError);
    if (isS3(path)) {
        const Response r = s3file::diskUsage(path, terminate, total);
        if (!r.success)
            return failedWith(kListingFailed, r);
        return RequestHandlerResult();
    }
    // The local sum is gathered aside and copied out on success, so a failed or partial count does
    // not reach the request's value.
    u64 sum = 0;
    if (!computeDiskUsage(path, terminate, sum, &error))
        return RequestHandlerResult(kListingFailed + error, ErrorType_FileSystemError);
    *total = sum;
    return RequestHandlerResult();
}

// Resolves with missing paths allowed, since the directory to be made normally does not exist yet.
RequestHandlerResult mkdirJob(const User::Ptr& user, const std::string& clientPath)
{
    Impersonation as(*user);
    if (!as.ok())
        return impersonationFailed();
    ResolvedPath path{boost::filesystem::path(clientPath)};
    std::string error;
    if (!user->resolvePath(path, &error, nullptr, true, true))
        return RequestHandlerResult(kMkdirFailed + error, ErrorType_FileSystemError);
    if (isS3(path)) {
        const Response r = s3file::makeDirectory(path);
        if (r.success)
            return RequestHandlerResult();
        // This message already begins with the prefix, so it is passed on as it is; failedWith
        // would give "Unable to create directory: Unable to create directory: directory already
        // exists."
        if (r.message == kMkdirExists)
            return RequestHandlerResult(r);
        return failedWith(kMkdirFailed, r);
    }
    if (!makeDirectory(path, &error))
        return RequestHandlerResult(kMkdirFailed + error, ErrorType_FileSystemError);
    return RequestHandlerResult();
}

// The size has no usable default: mkFileAsync refuses a request without it. The two switches stay
// false when the client leaves them out.
struct MakeFileParams {
    std::string path;
    u64 size = 0;
    bool fillRandom = false;
    bool modifyExisting = false;
};

// Makes a local file of the given size. The path may be missing, and what happens to an existing
// file is left to makeFile through modifyExisting.
RequestHandlerResult mkFileJob(const User::Ptr& user, const MakeFileParams& p)
{
    Impersonation as(*user);
    if (!as.ok())
        return impersonationFailed();
    ResolvedPath path{boost::filesystem::path(p.path)};
    std::string error;
    if (!user->resolvePath(path, &error, nullptr, true, true))
        return RequestHandlerResult(kMkFileFailed + error, ErrorType_FileSystemError);
    // Can be tested only now, because the client's text does not show the storage type; a path
    // outside the sandbox has already been refused with a resolver error.
    if (isS3(path))
        return RequestHandlerResult(
            std::string(kMkFileFailed) + "file population is not supported on S3 storage",
            ErrorType_FileSystemOperationNotSupported);
    if (!makeFile(path.resolved.string(), p.size, p.fillRandom, p.modifyExisting, &error))
        return RequestHandlerResult(kMkFileFailed + error, ErrorType_FileSystemError);
    return RequestHandlerResult();
}

// Removes the entry the client named, so a sandboxed user's link is removed and its target stays.
// A missing path is an error here, as allowMissing is false.
RequestHandlerResult rmJob(const User::Ptr& user, const std::string& clientPath)
{
    Impersonation as(*user);
    if (!as.ok())
        return impersonationFailed();
    ResolvedPath path{boost::filesystem::path(clientPath)};
    std::string error;
    if (!resolveOwnEntry(*user, path, &error, false))
        return RequestHandlerResult(error, ErrorType_FileSystemError);
    // The S3 response becomes the result as it stands, for success and failure alike.
    if (isS3(path))
        return RequestHandlerResult(s3file::remove(path));
    if (!removePath(path, &error))
        return RequestHandlerResult(error, ErrorType_FileSystemError);
    return RequestHandlerResult();
}

// Moves or renames one entry. Both ends are resolved and compared before anything is moved, so a
// refusal leaves the storage untouched.
RequestHandlerResult mvJob(const User::Ptr& user, const std::string& clientFrom,
                           const std::string& clientTo)
{
    Impersonation as(*user);
    if (!as.ok())
        return impersonationFailed();
    ResolvedPath from{boost::filesystem::path(clientFrom)};
    ResolvedPath to{boost::filesystem::path(clientTo)};
    std::string error;
    // The source must exist while the destination may be missing. Each error ends with the
    // client's own text in quotes, so the client sees which of the two paths was refused.
    if (!resolveOwnEntry(*user, from, &error, false))
        return RequestHandlerResult(error + " ('" + clientFrom + "')", ErrorType_InvalidParameter);
    if (!resolveOwnEntry(*user, to, &error, true))
        return RequestHandlerResult(error + " ('" + clientTo + "')", ErrorType_InvalidParameter);
    // Tested before the S3 branch, which looks at the source alone: past this point both ends have
    // the same storage type.
    if (from.storageType() != to.storageType())
        return RequestHandlerResult("Cannot move files between different types of sandboxes",
                                    ErrorType_FileSystemOperationNotSupported);
    if (isS3(from)) {
        // An S3 move has to stay below one root. Local moves are not compared by root here and go
        // straight to movePath.
        if (from.root != to.root)
            return RequestHandlerResult("Cannot move files between unrelated sandboxes",
                                        ErrorType_FileSystemOperationNotSupported);
        return RequestHandlerResult(s3file::move(from, to));
    }
    if (!movePath(from, to, &error))
        return RequestHandlerResult(error, ErrorType_FileSystemError);
    return RequestHandlerResult();
}

} // namespace

// ---- listings ------------------------------------------------------------------------------

bool APIManager::lsAsync(const Input& in, Output& out)
{
    // The handlers below share one order: permission, parameters, request object, body and result
    // writer, then the start. The request id goes into the reply only after the start succeeded;
    // when it fails, the handler returns false and adds nothing to out.
    if (!checkPermission(in, out, Permission_FileRead))
        return false;
    const w4::JsonNode& params = *in.parameters;
    ListParams p;
    if (!readRequiredText(in, out, "path", p.path))
        return false;
    // "directory" is consulted only when "statOnly" could not be read, so statOnly false together
    // with directory true gives a full listing.
    if (!params.get("statOnly", p.statOnly))
        (void)params.get("directory", p.statOnly);
    (void)params.get("calculateHashType", p.hashType);
    (void)params.get("resultAs", p.resultAs);

    ConnectionData& connection = connectionData(in);
    auto request = RequestData<FileListing>::create();
    // The user is captured as a counted reference and the parameters as a copy, but terminate and
    // listing are plain pointers. The body must therefore not run after the connection is
    // destroyed, and the request has to live as long as the body does.
    auto body = [user = connection.user, p, terminate = &connection.TerminateFlag,
                 listing = &request->value]() { return lsJob(user, p, terminate, listing); };
    // Holds its own reference to the request, so the listing is still there when the result is
    // written after the body has ended.
    auto result = [request](w4::json::Writer& w) {
        w.StartObject();
        w.Key("ls");
        writeFileListing(w, request->value);
        w.EndObject();
    };
    u64 id = 0;
    if (!startAsyncRequest(in, out, request, std::move(body), nullptr, std::move(result), &id))
        return false;
    out.message = "File system listing requested.";
    writeRequestId(out, id);
    return true;
}

// Starts one request for many paths, where the reply carries a single id for the whole batch.
bool APIManager::lsListAsync(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_FileRead))
        return false;
    const w4::JsonNode& params = *in.parameters;
    const w4::JsonNode& list = params["pathList"];
    // Missing, not a list and empty are told apart here, each with its own message, before the
    // typed read.
    if (list.isUndefined())
        return fail(out, "Missing path parameter.", ErrorType_InvalidParameterFormat);
    if (!list.isSequence())
        return fail(out, "Path is not a list.", ErrorType_InvalidParameterFormat);
    if (list.items().empty())
        return fail(out, "Path cannot be an empty list.", ErrorType_InvalidParameter);
    std::vector<std::string> paths;
    // The node is known to be a list with entries by now, so a failure here concerns the entries
    // themselves.
    if (!params.getRequired("pathList", paths))
        return missingParameter(out, "pathList");
    // The batch form defaults to true, whereas lsAsync defaults to false; a client that wants
    // directory contents here has to send statOnly as false.
    bool statOnly = true;
    std::string hashType;
    (void)params.get("statOnly", statOnly);
    (void)params.get("calculateHashType", hashType);

    ConnectionData& connection = connectionData(in);
    auto request = RequestData<std::vector<FileListing>>::create();
    auto body = [user = connection.user, paths = std::move(paths), statOnly, hashType,
                 terminate = &connection.TerminateFlag, listings = &request->value]() {
        return lsListJob(user, paths, statOnly, hashType, terminate, listings);
    };
    auto result = [request](w4::json::Writer& w) {
        w.StartObject();
        w.Key("lsList");
        w.StartArray();
        // Failed paths are written too, so the array has one element for each requested path, in
        // the same order.
        for (const FileListing& listing : request->value)
            writeFileListing(w, listing);
        w.EndArray();
        w.EndObject();
    };
    u64 id = 0;
    if (!startAsyncRequest(in, out, request, std::move(body), nullptr, std::move(result), &id))
        return false;
    out.message = "File system batch listing requested.";
    writeRequestId(out, id);
    return true;
}

bool APIManager::lsRootsAsync(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_FileRead))
        return false;
    auto request = RequestData<FileListing>::create();
    // Captures no terminate flag, so the connection's end does not interrupt this body once it
    // runs.
    auto body = [user = connectionData(in).user, listing = &request->value]() {
        return lsRootsJob(user, listing);
    };
    auto result = [request](w4::json::Writer& w) {
        w.StartObject();
        w.Key("lsRoots");
        writeFileListing(w, request->value);
        w.EndObject();
    };
    u64 id = 0;
    if (!startAsyncRequest(in, out, request, std::move(body), nullptr, std::move(result), &id))
        return false;
    out.message = "File system listing requested.";
    writeRequestId(out, id);
    return true;
}

// Starts the usage count; the result is a bare number of type u64 under the key "du".
bool APIManager::duAsync(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_FileRead))
        return false;
    std::string path;
    if (!readRequiredText(in, out, "path", path))
        return false;

    ConnectionData& connection = connectionData(in);
    auto request = RequestData<u64>::create();
    // Gives the number a defined value before the body runs, since duJob leaves it alone when a
    // local count fails.
    request->value = 0;
    auto body = [user = connection.user, path, terminate = &connection.TerminateFlag,
                 total = &request->value]() { return duJob(user, path, terminate, total); };
    auto result = [request](w4::json::Writer& w) {
        w.StartObject();
        w.Key("du");
        w.Uint64(request->value);
        w.EndObject();
    };
    u64 id = 0;
    if (!startAsyncRequest(in, out, request, std::move(body), nullptr, std::move(result), &id))
        return false;
    out.message = "Disk usage requested.";
    writeRequestId(out, id);
    return true;
}

// ---- changes -------------------------------------------------------------------------------

bool APIManager::mkdirAsync(const Input& in, Output& out)
{
    // Making, removing and moving each ask for a permission of their own, so the right to create
    // does not include the right to delete.
    if (!checkPermission(in, out, Permission_FileCreate))
        return false;
    std::string path;
    if (!readRequiredText(in, out, "path", path))
        return false;
    // A change has no value to return, so the request carries no data and the plain function
    // writeNullResult serves as the result writer.
    auto request = RequestData<void>::create();
    // Captures nothing that belongs to the connection, only the user reference and the path text.
    // That is what lets a change run on after the client left, so a pointer to the connection must
    // not be added here.
    auto body = [user = connectionData(in).user, path]() { return mkdirJob(user, path); };
    u64 id = 0;
    if (!startAsyncRequest(in, out, request, std::move(body), nullptr, &writeNullResult, &id))
        return false;
    out.message = "Make directory requested.";
    writeRequestId(out, id);
    return true;
}

bool APIManager::mkFileAsync(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_FileCreate))
        return false;
    const w4::JsonNode& params = *in.parameters;
    MakeFileParams p;
    if (!readRequiredText(in, out, "path", p.path))
        return false;
    // Refused when absent, so that a forgotten size does not quietly become the struct's default
    // of 0.
    if (!params.getRequired("size", p.size))
        return missingParameter(out, "size");
    (void)params.get("fillRandom", p.fillRandom);
    (void)params.get("modifyExisting", p.modifyExisting);
    auto request = RequestData<void>::create();
    // The parameters are captured as a copy of the struct, as the handler's local is gone by the
    // time the body may run.
    auto body = [user = connectionData(in).user, p]() { return mkFileJob(user, p); };
    u64 id = 0;
    if (!startAsyncRequest(in, out, request, std::move(body), nullptr, &writeNullResult, &id))
        return false;
    out.message = "Make file requested.";
    writeRequestId(out, id);
    return true;
}

bool APIManager::rmAsync(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_FileDelete))
        return false;
    std::string path;
    if (!readRequiredText(in, out, "path", path))
        return false;
    auto request = RequestData<void>::create();
    // Only the client's text is captured. It is resolved inside the job, under the caller's
    // identity and against the disk as it is at that moment.
    auto body = [user = connectionData(in).user, path]() { return rmJob(user, path); };
    u64 id = 0;
    if (!startAsyncRequest(in, out, request, std::move(body), nullptr, &writeNullResult, &id))
        return false;
    out.message = "Remove path requested.";
    writeRequestId(out, id);
    return true;
}

bool APIManager::mvAsync(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_FileMove))
        return false;
    std::string path, newPath;
    // The second read is skipped when the first fails, so the reply names one missing parameter,
    // the first.
    if (!readRequiredText(in, out, "path", path) || !readRequiredText(in, out, "newPath", newPath))
        return false;
    auto request = RequestData<void>::create();
    // Both paths go into one body, so they are resolved one after the other under the same
    // impersonation.
    auto body = [user = connectionData(in).user, path, newPath]() {
        return mvJob(user, path, newPath);
    };
    u64 id = 0;
    if (!startAsyncRequest(in, out, request, std::move(body), nullptr, &writeNullResult, &id))
        return false;
    out.message = "Move path requested.";
    writeRequestId(out, id);
    return true;
}

} // namespace vq
