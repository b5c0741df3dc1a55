/*
 * Keeps the server's download and API tokens in memory, decides who may use or change them, and
 * saves them as JSON with token texts, owner sessions and the session key encrypted. mTokens holds
 * the records by token text, mOwners lists them by owner SID, and a process-wide index maps API
 * token paths to texts. insertToken and removeToken update these together under mMutex, which is
 * taken before the index mutex. load() comes first, as it sets the directory and session key;
 * later changes set mChanged, which tells save() to write. Session codes are checked by HMAC, not
 * against a stored list.
 */
#include "server/users/sharedtokenmanager.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>

#include "arch/audit.h"
#include "arch/base64.h"
#include "arch/clock.h"
#include "arch/crypto.h"
#include "arch/errortext.h"
#include "arch/file.h"
#include "arch/jsonfile.h"
#include "arch/jsonnode.h"
#include "arch/jsonreader.h"
#include "arch/jsonwriter.h"
#include "arch/log.h"
#include "server/users/atrest.h"

namespace vq {

namespace {

// createToken indexes this with a random byte, so there must be exactly 256 entries. A shorter
// list would still compile, leaving null pointers at the end that std::string cannot append.
const char* const SYLLABLES[256] = {
    "BA",  "BE",  "BI",  "BO",  "BU",  "BOO", "BEE", "BOY", "BOW", "BAY", "CA",  "CE",  "CI",
    "CO",  "CU",  "COO", "COW", "DA",  "DE",  "DI",  "DO",  "DU",  "DOO", "DEE", "DOW", "FA",
    "FE",  "FI",  "FO",  "FU",  "FOO", "FEE", "FOY", "FOW", "GA",  "GE",  "GI",  "GO",  "GU",
    "GOO", "GEE", "GOY", "GOW", "HA",  "HE",  "HI",  "HO",  "HU",  "HOO", "HEE", "HOW", "HAY",
    "JA",  "JE",  "JI",  "JO",  "JU",  "JOO", "JEE", "JOY", "JOW", "KA",  "KE",  "KI",  "KO",
    "KU",  "KOO", "KEE", "KOY", "KOW", "LA",  "LE",  "LI",  "LO",  "LU",  "LOO", "LEE", "LOY",
    "LOW", "LY",  "MA",  "ME",  "MI",  "MO",  "MU",  "MOO", "MEE", "MOY", "MOW", "MAY", "NA",
    "NE",  "NI",  "NO",  "NU",  "NOO", "NEE", "NOW", "PA",  "PE",  "PI",  "PO",  "PU",  "POY",
    "POW", "PY",  "RA",  "RE",  "RI",  "RO",  "RU",  "ROO", "REE", "ROY", "ROW", "SA",  "SE",
    "SI",  "SO",  "SU",  "SOO", "SEE", "SOY", "SOW", "SAY", "TA",  "TE",  "TI",  "TO",  "TU",
    "TOO", "TEE", "TOY", "TOW", "TAY", "VA",  "VE",  "VI",  "VO",  "VU",  "VOO", "VEE", "VOY",
    "VOW", "WA",  "WE",  "WI",  "WO",  "WU",  "WOO", "WEE", "WOW", "ZA",  "ZE",  "ZI",  "ZO",
    "ZU",  "ZOO", "ZEE", "ZOY", "ZOW", "THA", "THE", "THI", "THO", "THU", "CHA", "CHE", "CHI",
    "CHO", "CHU", "SHA", "SHE", "SHO", "SHU", "PHA", "PHE", "PHI", "PHO", "PHU", "BLA", "BLE",
    "BLI", "BLO", "BLU", "CLA", "CLE", "CLI", "CLO", "CLU", "FLA", "FLE", "FLI", "FLO", "FLU",
    "GLA", "GLE", "GLI", "GLO", "GLU", "PLA", "PLE", "PLI", "PLO", "PLU", "BRA", "BRE", "BRI",
    "BRO", "BRU", "CRA", "CRE", "CRI", "CRO", "CRU", "DRA", "DRE", "DRI", "DRO", "DRU", "FRA",
    "FRE", "FRI", "FRO", "FRU", "GRA", "GRE", "GRI", "GRO", "GRU", "PRA", "PRE", "PRI", "PRO",
    "PRU", "TRA", "TRE", "TRI", "TRO", "TRU", "SKA", "SKE", "SKI", "SKO", "SKU", "SMA", "SME",
    "SMI", "SMO", "SMU", "STA", "STE", "STI", "STO", "STU", "SLO",
};

// The u64 type matters: it widens the u32 second counts it is multiplied with. The largest limit,
// 4294967295 seconds, becomes about 4.29e15 microseconds, far beyond 32 bits.
constexpr u64 MICROS_PER_SECOND = 1000000;

// The process-wide index of the display paths that API tokens share. Never destroyed: directory
// listings may ask while the process exits.
struct PathIndex {
    // Guards paths. Code that also needs a manager's mMutex takes that one first; the opposite
    // order could deadlock.
    w4::Mutex mutex;
    // A multimap, because several tokens can share one path. Each has its own entry, so removing
    // one token leaves the path shared while another still names it.
    std::multimap<std::string, std::string> paths;  // display path -> token text
};

// The language makes the first call's initialisation of a local static thread-safe, so no lock is
// needed to reach the index.
PathIndex& pathIndex() {
    static PathIndex* index = new PathIndex;
    return *index;
}

// Overwrites the bytes before clear(), which by itself only resets the length and leaves the old
// contents in the buffer.
void wipe(std::string& s) {
    if (!s.empty())
        secureWipe(s.data(), s.size());
    s.clear();
}

// Also the answer for a token that exists but has another type or is out of the caller's reach, so
// the reply does not reveal that the text is in use.
Response tokenNotFound(const std::string& token) {
    return Response("Could not access token '" + token + "': Token not found.",
                    ErrorType_SharedTokenNotFound);
}

bool hasKey(const w4::JsonNode& node, const char* key) {
    return node.keys().find(key) != node.keys().end();
}

} // namespace

// ---- Token ----

SharedTokenManager::Token::Token()
    : type(0),
      passwordProtected(false),
      passwordHash{},
      passwordSalt{},
      passwordHashMethod(0),
      downloadCount(0),
      downloadLimit(0),
      sandboxed(false),
      permissions(0),
      expiryTime(0),
      creationTime(0) {}

// Runs for temporary copies too, such as the one in authenticateToken, so hash and salt do not
// linger in freed memory.
SharedTokenManager::Token::~Token() {
    secureWipe(passwordHash, sizeof passwordHash);
    secureWipe(passwordSalt, sizeof passwordSalt);
}

// Zero means no expiry. The comparison is strict: with expiryTime 5000000 the token still works at
// 5000000 and is expired from 5000001 on.
bool SharedTokenManager::Token::isExpired(u64 nowMicros) const {
    return expiryTime != 0 && expiryTime < nowMicros;
}

// Reads the clock on each call; a loop over many tokens should read it once and use the other
// overload, as purgeExpired does.
bool SharedTokenManager::Token::isExpired() const { return isExpired(w4::wallClockMicros()); }

bool SharedTokenManager::SidLess::operator()(const w4::WinSID& a, const w4::WinSID& b) const {
    // Empty SIDs sort before all others and count as equal to each other, so operator< is reached
    // only with two non-empty SIDs. Two empty ones give false both ways, which a strict weak
    // ordering requires.
    if (a.empty() || b.empty())
        return a.empty() && !b.empty();
    return a < b;
}

// ---- construction, callbacks ----

SharedTokenManager::SharedTokenManager() : mSessionKey{} {}

// The path index outlives the manager, so its entries must be taken out here, or isTokenSharedPath
// would go on reporting paths of tokens that are gone. The release and folder callbacks are not
// run: the tokens are not being deleted, just unloaded.
SharedTokenManager::~SharedTokenManager() {
    {
        w4::MutexLock lock(mMutex);
        PathIndex& index = pathIndex();
        w4::MutexLock indexLock(index.mutex);
        for (const auto& [text, token] : mTokens) {
            if (token.type != APIToken)
                continue;
            auto range = index.paths.equal_range(token.resolvedPath);
            for (auto it = range.first; it != range.second; ++it) {
                // The path alone is not enough, since another token may share it; the text picks
                // out this token's entry.
                if (it->second == text) {
                    index.paths.erase(it);
                    // The erased iterator is invalid, so the loop has to stop here rather than
                    // advance it.
                    break;
                }
            }
        }
    }
    secureWipe(mSessionKey, sizeof mSessionKey);
}

// removeToken runs this callback with mMutex held, so it must not call back into methods that take
// that lock.
void SharedTokenManager::setReleaseManifestCallback(ManifestCallback callback) {
    w4::MutexLock lock(mMutex);
    mReleaseManifest = std::move(callback);
}

// Like the manifest callback, this one runs under mMutex. It is called for API tokens only.
void SharedTokenManager::setSyncFolderRemover(SyncFolderRemover callback) {
    w4::MutexLock lock(mMutex);
    mSyncFolderRemover = std::move(callback);
}

// ---- passwords, access ----

bool SharedTokenManager::hashPassword(const std::string& password, u32 method,
                                      const u8 salt[PASSWORD_SALT_SIZE],
                                      u8 hash[PASSWORD_HASH_SIZE]) {
    // An unknown method fails before hash is written. Callers must test the result, or they would
    // store or compare an unfilled buffer.
    if (method != PASSWORD_HASH_PBKDF2_SHA256)
        return false;
    return pbkdf2HmacSha256(hash, PASSWORD_HASH_SIZE, password.data(), password.size(), salt,
                            PASSWORD_SALT_SIZE, PBKDF2_ITERATIONS);
}

// The rules run from widest to narrowest: a Wrangler passes at once, then the owner SID must
// match, and a token user must in addition come from the session that made the token. The refusal
// is the same not-found response that an unknown text gets.
Response SharedTokenManager::checkAccess(const TokenCaller& user, const Token& token,
                                         int mode) const {
    if (static_cast<u64>(user.permissions) & static_cast<u64>(Permission_Wrangler))
        return Response();
    // Empty SIDs are refused by themselves, so a token whose owner could not be resolved does not
    // match a caller who has no SID.
    if (token.ownerUserId.empty() || user.sid.empty() || token.ownerUserId != user.sid)
        return tokenNotFound(token.token);
    // An ordinary logon of the owner reaches every token of that owner, including those made
    // through token sessions.
    if (!user.tokenUser)
        return Response();
    // Matches the session that createToken stored when a token user made this token.
    if (user.session == token.ownerTokenSessionId)
        return Response();
    // Mode 1 widens access by one case: a token user may see the download token it is logged on
    // with, although another session created it. getToken asks for this.
    if (mode == 1 && token.type == DownloadToken && token.token == user.session.token)
        return Response();
    return tokenNotFound(token.token);
}

Response SharedTokenManager::findAccessible(const TokenCaller& user, const std::string& text,
                                            u32 type, Token** found, int mode) {
    // The caller must hold mMutex and keep it while using the result, because the pointer leads
    // into mTokens. It is set only on success.
    auto it = mTokens.find(text);
    // A text of the other type counts as unknown, so a download token cannot be handled through a
    // request for API tokens, or the reverse.
    if (it == mTokens.end() || it->second.type != type)
        return tokenNotFound(text);
    Response access = checkAccess(user, it->second, mode);
    if (!access.success)
        return access;
    *found = &it->second;
    return Response();
}

// ---- the store ----

bool SharedTokenManager::insertToken(const Token& record, bool markChanged) {
    // Needs mMutex held. The duplicate test comes before anything is touched, so a refused record
    // leaves no stray entry in mOwners or the path index, whose multimaps would accept it.
    if (mTokens.count(record.token))
        return false;
    mTokens.emplace(record.token, record);
    if (record.type == APIToken) {
        PathIndex& index = pathIndex();
        w4::MutexLock indexLock(index.mutex);
        index.paths.emplace(record.resolvedPath, record.token);
    }
    // The session is stored beside the text so that listTokens can filter for a token user without
    // looking up each record.
    mOwners.emplace(record.ownerUserId, OwnerEntry{record.token, record.ownerTokenSessionId});
    // Loading passes false, since a record just read from the file needs no saving.
    if (markChanged)
        mChanged = true;
    return true;
}

// Needs mMutex held, and leaves setting mChanged to the caller. References and pointers to the
// record are dangling once this returns true.
bool SharedTokenManager::removeToken(const std::string& text) {
    auto it = mTokens.find(text);
    if (it == mTokens.end())
        return false;
    const Token& token = it->second;
    auto owners = mOwners.equal_range(token.ownerUserId);
    for (auto o = owners.first; o != owners.second; ++o) {
        // One owner can have many entries under the same SID, so the token text decides which one
        // goes.
        if (o->second.token == text) {
            mOwners.erase(o);
            break;
        }
    }
    // Runs for both token types. API tokens pass an empty id, since neither creating nor loading
    // them sets manifestId.
    if (mReleaseManifest)
        mReleaseManifest(token.manifestId);
    if (token.type == APIToken) {
        {
            // This inner block releases the index mutex before the folder callback runs, so the
            // callback may ask isTokenSharedPath; by then this token's entry is gone.
            PathIndex& index = pathIndex();
            w4::MutexLock indexLock(index.mutex);
            auto range = index.paths.equal_range(token.resolvedPath);
            for (auto p = range.first; p != range.second; ++p) {
                if (p->second == text) {
                    index.paths.erase(p);
                    break;
                }
            }
        }
        if (mSyncFolderRemover)
            mSyncFolderRemover(text);
    }
    // Must come last: token refers into this entry, and the steps above read its owner, manifest
    // and path.
    mTokens.erase(it);
    return true;
}

// Shared end of both creation paths. The caller has filled in the fields that depend on the type;
// this adds times, owner, password and text, then stores the record. out is written only on
// success.
Response SharedTokenManager::createToken(const TokenCaller& user, const std::string& password,
                                         u32 timeLimitSeconds, Token& record, Token& out) {
    record.creationTime = w4::wallClockMicros();
    // A limit of 0 gives no expiry. Otherwise 60 seconds on a token created at 1000000 gives
    // 61000000.
    record.expiryTime =
        timeLimitSeconds == 0 ? 0 : record.creationTime + timeLimitSeconds * MICROS_PER_SECOND;
    record.owner = user.name;
    record.ownerUserId = user.sid;
    // Left empty for an ordinary logon. For a token user it ties the new token to this session,
    // which checkAccess and listTokens compare later.
    if (user.tokenUser)
        record.ownerTokenSessionId = user.session;

    // The slow hash runs before the lock is taken.
    if (!password.empty()) {
        // A fresh salt per token makes equal passwords hash differently. A failure here returns
        // before any shared state has changed.
        if (!systemRandomBytes(record.passwordSalt, PASSWORD_SALT_SIZE))
            return Response("Failed to process password.", ErrorType_OperationFailed);
        record.passwordHashMethod = PASSWORD_HASH_PBKDF2_SHA256;
        if (!hashPassword(password, record.passwordHashMethod, record.passwordSalt,
                          record.passwordHash))
            return Response("Failed to process password.", ErrorType_OperationFailed);
        record.passwordProtected = true;
    }

    const char separator = record.type == DownloadToken ? '.' : '-';
    // Held from the uniqueness test through the insert, so no other thread can take the same text
    // in between.
    w4::MutexLock lock(mMutex);
    for (int attempt = 0;; ++attempt) {
        u8 bytes[8];
        // Ends the loop after 64 collisions, or at once when the system gives no random bytes; a
        // predictable token text is never used instead.
        if (attempt >= 64 || !systemRandomBytes(bytes, sizeof bytes))
            return Response("Failed to add token.", ErrorType_OperationFailed);
        std::string text;
        for (size_t i = 0; i < sizeof bytes; ++i) {
            // Groups the eight syllables as three, two and three. Bytes 0 to 7 in an API token
            // give BABEBI-BOBU-BOOBEEBOY.
            if (i == 3 || i == 5)
                text += separator;
            text += SYLLABLES[bytes[i]];
        }
        // The text is the key of mTokens, so a taken one is thrown away and eight new bytes are
        // drawn.
        if (mTokens.count(text))
            continue;
        record.token = std::move(text);
        break;
    }
    if (!insertToken(record, true))
        return Response("Failed to add token.", ErrorType_OperationFailed);
    out = record;
    return Response();
}

Response SharedTokenManager::createSharedToken(const TokenCaller& user,
                                               const std::string& password,
                                               const std::string& manifestId, u32 downloadLimit,
                                               u32 timeLimitSeconds,
                                               const std::string& description, Token& out) {
    if (!user.loggedOn)
        return notAuthorizedResponse();
    {
        // The lock covers just this test. createToken locks mMutex itself, so holding it for the
        // whole call would lock it twice.
        w4::MutexLock lock(mMutex);
        if (mSharedTokensDisabled)
            return Response("This type of token is not supported by server.",
                            ErrorType_OperationFailed);
    }
    // Comparing with the full mask demands all of its bits. A plain non-zero test would let
    // through a user who holds just one of them.
    if ((static_cast<u64>(user.permissions) & DOWNLOAD_TOKEN_PERMISSIONS) !=
        DOWNLOAD_TOKEN_PERMISSIONS)
        return Response("User does not have sufficient permissions to grant a download token.",
                        ErrorType_InsufficientPermissions);
    Token record;
    record.type = DownloadToken;
    record.manifestId = manifestId;
    // Stores exactly the download mask, so a user with wider rights does not pass them on.
    record.permissions = DOWNLOAD_TOKEN_PERMISSIONS;
    record.downloadLimit = downloadLimit;
    record.description = description;
    return createToken(user, password, timeLimitSeconds, record, out);
}

Response SharedTokenManager::createAPIToken(const TokenCaller& user, const std::string& password,
                                            const std::string& path, u32 timeLimitSeconds,
                                            const std::string& description, u64 permissions,
                                            Token& out) {
    if (!user.loggedOn)
        return notAuthorizedResponse();
    {
        w4::MutexLock lock(mMutex);
        if (mApiTokensDisabled)
            return Response("This type of token is not supported by server.",
                            ErrorType_OperationFailed);
    }
    // Checked after the logon and the disabled flag, and before the path is resolved, so a token
    // user learns nothing about the path.
    if (user.tokenUser)
        return Response("Operation not supported by token users.",
                        ErrorType_InsufficientPermissions);
    std::string display;
    // Default text for when no resolver is set or the resolver leaves error as it is.
    std::string error = "The path cannot be resolved.";
    if (!user.resolvePath || !user.resolvePath(path, &display, &error))
        return Response("Failed to add token: " + error, ErrorType_OperationFailed);
    Token record;
    record.type = APIToken;
    // A right must be held by the user, asked for and allowed for API tokens. With bits 0111, 1101
    // and 0101 the result is 0101. Requested rights that fall away are dropped silently, so a
    // caller who needs to know must look at out.permissions.
    record.permissions =
        static_cast<u64>(user.permissions) & permissions & API_TOKEN_PERMISSION_MASK;
    // The path as given is what gets saved and what lookupValidToken hands out; the resolved
    // display path is the key in the path index.
    record.path = path;
    record.resolvedPath = display;
    record.sandboxed = user.sandboxed;
    record.description = description;
    return createToken(user, password, timeLimitSeconds, record, out);
}

Response SharedTokenManager::getToken(const TokenCaller& user, const std::string& token, u32 type,
                                      Token& out) {
    if (!user.loggedOn)
        return notAuthorizedResponse();
    w4::MutexLock lock(mMutex);
    Token* record = nullptr;
    // Mode 1 for download tokens lets a token user read the token it logged on with. API tokens
    // use the stricter mode 0.
    Response found = findAccessible(user, token, type, &record, type == DownloadToken ? 1 : 0);
    if (!found.success)
        return found;
    // Copied while the lock is held, because record points into mTokens and another thread may
    // remove the entry afterwards.
    out = *record;
    return Response();
}

Response SharedTokenManager::listTokens(const TokenCaller& user, std::vector<std::string>& out) {
    if (!user.loggedOn)
        return notAuthorizedResponse();
    w4::MutexLock lock(mMutex);
    // Restricts a token user to tokens made in its own session. The filter applies in both
    // branches below, so it also holds for a token user with the Wrangler permission.
    auto take = [&](const OwnerEntry& entry) {
        if (user.tokenUser && !(entry.session == user.session))
            return;
        // Appends without clearing, so entries the caller already has in out stay there.
        out.push_back(entry.token);
    };
    if (static_cast<u64>(user.permissions) & static_cast<u64>(Permission_Wrangler)) {
        // A caller with no SID who is not a Wrangler matches neither branch and gets success with
        // nothing added.
        for (const auto& [sid, entry] : mOwners)
            take(entry);
    } else if (!user.sid.empty()) {
        auto range = mOwners.equal_range(user.sid);
        for (auto it = range.first; it != range.second; ++it)
            take(it->second);
    }
    return Response();
}

// Common frame for the edits below: logon, lock, access check, change, mark as changed. The change
// function runs with mMutex held, so it must use helpers such as removeToken and not a method that
// locks.
Response SharedTokenManager::changeAccessible(const TokenCaller& user, const std::string& token,
                                              u32 type, const std::function<void(Token&)>& change) {
    if (!user.loggedOn)
        return notAuthorizedResponse();
    w4::MutexLock lock(mMutex);
    Token* record = nullptr;
    Response found = findAccessible(user, token, type, &record);
    if (!found.success)
        return found;
    change(*record);
    // Set even if the change had no effect, at the cost of one extra write. The record is not
    // touched after change() because deleteToken has removed it by then.
    mChanged = true;
    return Response();
}

// A null pointer leaves that field as it is, while a pointer to 0 seconds removes the expiry.
Response SharedTokenManager::updateToken(const TokenCaller& user, const std::string& token,
                                         u32 type, const u32* timeLimitSeconds,
                                         const std::string* description) {
    return changeAccessible(user, token, type, [&](Token& record) {
        // The limit counts from creation, not from now: a token that is 600 seconds old and gets a
        // limit of 300 is expired at once.
        if (timeLimitSeconds)
            record.expiryTime = *timeLimitSeconds == 0
                                    ? 0
                                    : record.creationTime + *timeLimitSeconds * MICROS_PER_SECOND;
        if (description)
            record.description = *description;
    });
}

Response SharedTokenManager::deleteToken(const TokenCaller& user, const std::string& token,
                                         u32 type, std::string* manifestId) {
    return changeAccessible(user, token, type, [&](Token& record) {
        // Must be read before removeToken, which destroys the record.
        if (manifestId)
            *manifestId = record.manifestId;
        (void)removeToken(token);  // just found under the same lock
    });
}

Response SharedTokenManager::updateUserData(const TokenCaller& user, const std::string& token,
                                            u32 type, const std::string& key,
                                            const std::string& value, Token& out) {
    return changeAccessible(user, token, type, [&](Token& record) {
        // Adds the key or overwrites its old value; out then gets a copy of the whole updated
        // record.
        record.userData[key] = value;
        out = record;
    });
}

Response SharedTokenManager::deleteUserData(const TokenCaller& user, const std::string& token,
                                            u32 type, const std::string& key, Token& out) {
    return changeAccessible(user, token, type, [&](Token& record) {
        // Erasing a key that does not exist does nothing, and the call still succeeds.
        record.userData.erase(key);
        out = record;
    });
}

// Adjusts the download count of the token the caller is logged on with. A positive delta counts
// downloads against the limit, a negative one gives them back, and zero runs the same checks
// without changing the count.
Response SharedTokenManager::checkDownload(const TokenCaller& user, const std::string& manifestId,
                                           i32 delta) {
    if (!user.loggedOn || !user.tokenUser)
        return notAuthorizedResponse();
    w4::MutexLock lock(mMutex);
    // The token comes from the caller's session and not from an argument, so a caller can change
    // no count but its own. It may have been deleted since the logon, hence the test.
    auto it = mTokens.find(user.session.token);
    if (it == mTokens.end())
        return tokenNotFound(user.session.token);
    Token& token = it->second;
    if (token.type != DownloadToken)
        return Response("Operation requires a download token.", ErrorType_OperationFailed);
    if (token.manifestId != manifestId)
        return Response("Token cannot access manifest.", ErrorType_ManifestNotFound);
    // Comes before the count is touched, so an expired token cannot give downloads back either.
    if (token.isExpired())
        return Response("Token has expired.", ErrorType_SharedTokenExpired);
    if (delta < 0) {
        // Widened before negating, because the negative of -2147483648 does not fit in 32 bits.
        const u64 down = static_cast<u64>(-static_cast<i64>(delta));
        // Stops at zero rather than wrapping: a count of 2 with a delta of -5 becomes 0.
        token.downloadCount = down >= token.downloadCount
                                  ? 0
                                  : token.downloadCount - static_cast<u32>(down);
    } else {
        // Added in 64 bits so that the sum cannot wrap and slip under the limit.
        const u64 next = static_cast<u64>(token.downloadCount) + static_cast<u64>(delta);
        // A limit of 0 means none. With limit 5 and count 4, a delta of 1 reaches 5 and passes,
        // while a delta of 2 gives 6 and is refused with the count still at 4.
        if (token.downloadLimit != 0 && next > token.downloadLimit)
            return Response("Token download limit reached.", ErrorType_OperationFailed);
        token.downloadCount = static_cast<u32>(next);
    }
    mChanged = true;
    return Response();
}

Response SharedTokenManager::authenticateToken(const std::string& token,
                                               const std::string& password, Token& out) {
    // The slow hash below works on this copy, so mMutex is not held meanwhile and other requests
    // go on. The result therefore reflects the token as it was when copied.
    Token copy;
    {
        w4::MutexLock lock(mMutex);
        auto it = mTokens.find(token);
        if (it == mTokens.end())
            return tokenNotFound(token);
        copy = it->second;
    }
    // True for the two mismatches: no password for a protected token, or a password for one that
    // has none. What is left is either both or neither.
    if (password.empty() == copy.passwordProtected)
        return Response("Incorrect token password.", ErrorType_InvalidCredentials);
    if (copy.passwordProtected) {
        u8 hash[PASSWORD_HASH_SIZE];
        if (!hashPassword(password, copy.passwordHashMethod, copy.passwordSalt, hash)) {
            secureWipe(hash, sizeof hash);
            return Response("Failed to process password.", ErrorType_OperationFailed);
        }
        // Takes the same time wherever the hashes differ, so the response time says nothing about
        // how many leading bytes were right.
        const bool equal = constantTimeEqual(hash, copy.passwordHash, PASSWORD_HASH_SIZE);
        secureWipe(hash, sizeof hash);
        if (!equal)
            return Response("Incorrect token password.", ErrorType_InvalidCredentials);
    }
    // Checked after the password, so a caller with a wrong password is not told that the token has
    // expired.
    if (copy.isExpired())
        return Response("Token has expired.", ErrorType_SharedTokenExpired);
    out = copy;
    return Response();
}

Response SharedTokenManager::lookupValidToken(const std::string& token, Token& out) {
    w4::MutexLock lock(mMutex);
    auto it = mTokens.find(token);
    if (it == mTokens.end())
        return tokenNotFound(token);
    if (it->second.isExpired())
        return Response("Token has expired.", ErrorType_SharedTokenExpired);
    // Fills these two fields and leaves the rest of out as the caller passed it; no password is
    // checked here.
    out.path = it->second.path;
    out.sandboxed = it->second.sandboxed;
    return Response();
}

bool SharedTokenManager::purgeExpired() {
    w4::MutexLock lock(mMutex);
    // Read once so that the whole pass judges by the same moment.
    const u64 now = w4::wallClockMicros();
    // The texts are collected first because removeToken erases from mTokens, which would
    // invalidate the iterator of the loop over it.
    std::vector<std::string> expired;
    for (const auto& [text, token] : mTokens) {
        if (token.isExpired(now))
            expired.push_back(text);
    }
    for (const std::string& text : expired)
        (void)removeToken(text);  // just found under the same lock
    if (!expired.empty())
        mChanged = true;
    // True for any unsaved change, not just for tokens purged now, so the result tells the caller
    // whether save() has work to do.
    return mChanged;
}

// ---- session codes ----

bool SharedTokenManager::makeSessionCode(const std::string& name, std::string& out) {
    // Layout: a random nonce, then the HMAC-SHA256 of name and nonce under mSessionKey. The code
    // carries all that is needed to check it, so nothing is remembered here. The key is read
    // without mMutex, so load() has to be finished first.
    u8 code[SESSION_CODE_BYTES];
    // The nonce makes two codes for the same name differ.
    if (!systemRandomBytes(code, SESSION_NONCE_SIZE)) {
        QV_LOG_ERROR("Failed to generate token session: %s", w4::errnoText().c_str());
        return false;
    }
    if (!hmacSha256(code + SESSION_NONCE_SIZE, mSessionKey, SESSION_KEY_SIZE,
                    {{name.data(), name.size()}, {code, SESSION_NONCE_SIZE}})) {
        QV_LOG_ERROR("Failed to generate token session: %s", "HMAC failed");
        return false;
    }
    out = w4::base64Encode(code, sizeof code);
    return true;
}

bool SharedTokenManager::verifySessionCode(const std::string& name, const std::string& code) {
    // The decoded size is checked before decoding, so that the code fills the fixed buffer exactly
    // and no part of it is left uninitialised.
    if (!w4::isBase64Text(code) || w4::base64DecodedSize(code) != SESSION_CODE_BYTES)
        return false;
    u8 bytes[SESSION_CODE_BYTES];
    if (!w4::base64Decode(code, bytes, sizeof bytes))
        return false;
    u8 expected[kSha256Size];
    // Recomputes the HMAC from the given name and the nonce inside the code. A code made for
    // another name, or under an earlier session key, gives a different value.
    if (!hmacSha256(expected, mSessionKey, SESSION_KEY_SIZE,
                    {{name.data(), name.size()}, {bytes, SESSION_NONCE_SIZE}}))
        return false;
    // Compares the part after the nonce, so SESSION_CODE_BYTES must equal the nonce size plus
    // kSha256Size.
    const bool equal = constantTimeEqual(expected, bytes + SESSION_NONCE_SIZE, sizeof expected);
    secureWipe(expected, sizeof expected);
    return equal;
}

// ---- persistence ----

std::string SharedTokenManager::tokensFilePath() const {
    return (boost::filesystem::path(mTokenDirectory) / TOKENS_FILE).string();
}

Response SharedTokenManager::load(const std::string& persistentStateDir,
                                  bool sharedTokensDisabled, bool apiTokensDisabled,
                                  const ManifestCallback& acquireManifest) {
    // Without random bytes the process stops here, rather than run with a predictable key that
    // would let session codes be forged.
    auto makeSessionKey = [this] {
        QV_CHECK_FATAL_MSG(systemRandomBytes(mSessionKey, sizeof mSessionKey),
                           "Failed to make the token session key: %s", w4::errnoText().c_str());
    };
    {
        w4::MutexLock lock(mMutex);
        mTokenDirectory = persistentStateDir;
        mSharedTokensDisabled = sharedTokensDisabled;
        mApiTokensDisabled = apiTokensDisabled;
    }
    if (sharedTokensDisabled && apiTokensDisabled)
        return Response();
    // With no state directory the tokens live in memory only: mTokenDirectory stays empty, and
    // save() returns true without writing.
    if (persistentStateDir.empty()) {
        makeSessionKey();
        return Response();
    }
    {
        w4::MutexLock lock(mMutex);
        mTokenDirectory = (boost::filesystem::path(persistentStateDir) / TOKENS_DIRECTORY).string();
    }
    // Tells a file that failed before its key was read from one that failed later. In the second
    // case the key is kept, so session codes made before the restart still verify.
    bool sessionKeyRead = false;
    const u32 result = readTokensFile(acquireManifest, &sessionKeyRead);
    if (result == JsonFileResult_NotFound) {
        makeSessionKey();
    } else if (result != JsonFileResult_Success) {
        QV_LOG_ERROR("Failed to load shared tokens: %s", jsonFileResultText(result));
        if (!sessionKeyRead)
            makeSessionKey();
        // keepUnreadableFileAside works on state guarded by mMutex and expects the caller to hold
        // it.
        w4::MutexLock lock(mMutex);
        // A bad file must outlive the empty store that replaces it: move it aside now, and
        // refuse to save over it until that has worked.
        mUnreadableFileInPlace = true;
        // Stays set after the file has been moved, unlike mUnreadableFileInPlace, which the move
        // clears.
        mUnreadableStateAtStart = true;
        // On failure (logged) the flag stays, and every save tries again before it writes.
        (void)keepUnreadableFileAside();
    }
    // A bad file is logged but still answered with success, so it does not stop the server from
    // starting.
    return Response();
}

// Needs mMutex held. True means the tokens file may be written, either because nothing was wrong
// with it or because it has now been moved; save() must not write after a false.
bool SharedTokenManager::keepUnreadableFileAside() {
    if (!mUnreadableFileInPlace)
        return true;
    if (!keepStateFileAside(tokensFilePath(), "Failed to load shared tokens"))
        return false;
    mUnreadableFileInPlace = false;
    return true;
}

u32 SharedTokenManager::readTokensFile(const ManifestCallback& acquireManifest,
                                       bool* sessionKeyRead) {
    try {
        std::string directory;
        {
            w4::MutexLock lock(mMutex);
            directory = mTokenDirectory;
        }
        const bool privateDirectory = w4::createPrivateDirectory(directory);
        // Saved at once because later calls such as statPath may overwrite errno before the
        // warning uses it.
        const int privateError = errno;
        struct stat st;
        // Whether the directory exists decides here, not the result of creating it. Without one
        // there can be no file, so load() treats this as a first start and makes a new key.
        if (w4::statPath(directory, &st) != 0 || !S_ISDIR(st.st_mode))
            return JsonFileResult_NotFound;
        // Its files stay owner-only, but others may rename or remove them.
        if (!privateDirectory)
            QV_LOG_WARNING("The tokens directory %s is not private: %s", directory.c_str(),
                           w4::systemErrorText(privateError).c_str());

        w4::JsonReader reader(true);
        const u32 result = readJsonFile(tokensFilePath(), reader);
        if (result != JsonFileResult_Success)
            return result;
        const w4::JsonNode& root = reader.root();
        if (!root.isMapping())
            return JsonFileResult_Incomplete;

        std::string sealedKey;
        if (!root.getRequired<std::string>("sessionKey", sealedKey))
            return JsonFileResult_Incomplete;
        std::string key;
        // The size test protects the memcpy below, which reads SESSION_KEY_SIZE bytes from key
        // whatever its length.
        if (!decryptAtRest(sealedKey, key) || key.size() != SESSION_KEY_SIZE) {
            wipe(key);
            QV_LOG_ERROR("The session key of the tokens file does not open.");
            return JsonFileResult_Incomplete;
        }
        // The key is taken before the token arrays are looked at, so damage further on does not
        // cost the session codes.
        std::memcpy(mSessionKey, key.data(), SESSION_KEY_SIZE);
        wipe(key);
        *sessionKeyRead = true;

        const w4::JsonNode* tokens = hasKey(root, "tokens") ? root.find("tokens") : nullptr;
        if (!tokens || !tokens->isSequence())
            return JsonFileResult_Incomplete;
        // Unlike tokens, this array may be absent, but if it is there it must be a sequence.
        const w4::JsonNode* apiTokens =
            hasKey(root, "apitokens") ? root.find("apitokens") : nullptr;
        if (apiTokens && !apiTokens->isSequence())
            return JsonFileResult_Incomplete;

        // Reading and parsing the file are done by now, so the lock covers just the filling of the
        // store.
        w4::MutexLock lock(mMutex);
        mTokens.clear();
        mOwners.clear();
        if (!mSharedTokensDisabled) {
            for (const w4::JsonNode* item : tokens->items()) {
                Token record;
                if (!readToken(*item, DownloadToken, record))
                    continue;
                // The first record with a given text wins.
                if (!insertToken(record, false)) {
                    QV_LOG_ERROR("Skipping token %s: it is in the file twice.",
                                 w4::tokenIdentifier(record.token).c_str());
                    continue;
                }
                // Called after the insert succeeded, so a duplicate does not acquire its manifest
                // a second time. removeToken later makes the matching release call.
                if (acquireManifest)
                    acquireManifest(record.manifestId);
            }
        }
        if (!mApiTokensDisabled && apiTokens) {
            for (const w4::JsonNode* item : apiTokens->items()) {
                Token record;
                if (!readToken(*item, APIToken, record))
                    continue;
                if (!insertToken(record, false))
                    QV_LOG_ERROR("Skipping token %s: it is in the file twice.",
                                 w4::tokenIdentifier(record.token).c_str());
            }
        }
        // The store counts as saved even if records were skipped, so loading alone does not
        // rewrite the file.
        mChanged = false;
        return JsonFileResult_Success;
    } catch (const boost::filesystem::filesystem_error&) {
        // Has to come before the std::exception handler, which is a base class and would catch
        // this one as well.
        return JsonFileResult_IoError;
    } catch (const std::exception&) {
        return JsonFileResult_Incomplete;
    }
}

// One record of the file. A record that cannot be used whole is skipped (false) and logged by
// its token identifier: a missing key must never stand for "no password", "no expiry", "no
// limit" or an empty path.
bool SharedTokenManager::readToken(const w4::JsonNode& node, u32 expectedType, Token& out) const {
    if (!node.isMapping()) {
        QV_LOG_ERROR("Skipping a token record that is not an object.");
        return false;
    }
    // Empty until the token text has been decrypted; the handler at the end uses that to choose
    // its message. The logs get this identifier and not the token text.
    std::string id;
    try {
        if (!hasKey(node, "token")) {
            QV_LOG_ERROR("Skipping a token record: required key not found: token");
            return false;
        }
        // On the file's tree every getRequired below throws rather than return false; a false
        // skips the record all the same.
        std::string sealed;
        if (!node.getRequired<std::string>("token", sealed))
            return false;
        if (!decryptAtRest(sealed, out.token) || out.token.empty()) {
            QV_LOG_ERROR("Skipping a token record whose token text does not open.");
            return false;
        }
        id = w4::tokenIdentifier(out.token);

        auto require = [&](std::initializer_list<const char*> keys) {
            for (const char* key : keys) {
                if (!hasKey(node, key)) {
                    QV_LOG_ERROR("Skipping token %s: required key not found: %s", id.c_str(),
                                 key);
                    return false;
                }
            }
            return true;
        };
        // Type is read first because it decides which of the further keys are required.
        if (!require({"type"}))
            return false;
        // A record in the wrong array is skipped without a log line.
        if (!node.getRequired<u32>("type", out.type) || out.type != expectedType)
            return false;
        if (!require({"owner", "passwordProtected", "expiryTime", "description", "creationTime"}))
            return false;
        if (out.type == DownloadToken && !require({"manifestId", "downloadCount", "downloadLimit"}))
            return false;
        if (out.type == APIToken && !require({"permissions", "path", "sandboxed"}))
            return false;

        if (!node.getRequired<std::string>("owner", out.owner))
            return false;
        // A saved SID is used as it stands. The owner name is looked up only if the key is
        // missing; a key with empty text leaves the SID empty.
        if (hasKey(node, "ownerUserId")) {
            std::string sidText;
            node.get<std::string>("ownerUserId", sidText);
            if (!sidText.empty() && !out.ownerUserId.fromString(sidText)) {
                QV_LOG_ERROR("Skipping token %s: its owner SID is not valid.", id.c_str());
                return false;
            }
        } else {
            // An owner who is gone leaves the SID empty, which matches no caller.
            (void)w4::WinSID::fromUserName(out.owner, &out.ownerUserId);
        }
        // Optional: without it the session stays empty, as for a token made by an ordinary logon.
        // The values are sealed in the file, so they are parsed into a temporary and opened from
        // there.
        if (hasKey(node, "ownerTokenSessionId")) {
            SharedTokenSessionId sealedSession;
            parseSharedTokenSessionId(node["ownerTokenSessionId"], &sealedSession);
            if (!openOptional(sealedSession.token, &out.ownerTokenSessionId.token) ||
                !openOptional(sealedSession.session, &out.ownerTokenSessionId.session)) {
                QV_LOG_ERROR("Skipping token %s: its owner session does not open.", id.c_str());
                return false;
            }
        }
        if (!node.getRequired<bool>("passwordProtected", out.passwordProtected))
            return false;
        // The hash fields are required just for protected tokens, matching writeDocument, which
        // leaves them out otherwise.
        if (out.passwordProtected) {
            if (!require({"passwordHash", "passwordSalt", "passwordHashMethod"}))
                return false;
            node["passwordHash"].storeBase64(out.passwordHash, PASSWORD_HASH_SIZE);
            node["passwordSalt"].storeBase64(out.passwordSalt, PASSWORD_SALT_SIZE);
            if (!node.getRequired<u32>("passwordHashMethod", out.passwordHashMethod))
                return false;
        }
        if (out.type == DownloadToken) {
            if (!node.getRequired<std::string>("manifestId", out.manifestId) ||
                !node.getRequired<u32>("downloadCount", out.downloadCount) ||
                !node.getRequired<u32>("downloadLimit", out.downloadLimit))
                return false;
            // Not read from the file, where writeDocument does not put it either; download tokens
            // have this one fixed set.
            out.permissions = DOWNLOAD_TOKEN_PERMISSIONS;
        } else {
            if (!node.getRequired<u64>("permissions", out.permissions))
                return false;
            // Applies the same mask as createAPIToken, so an edited file cannot give a token more
            // rights than the mask allows.
            out.permissions &= API_TOKEN_PERMISSION_MASK;
            if (!node.getRequired<std::string>("path", out.path) ||
                !node.getRequired<bool>("sandboxed", out.sandboxed))
                return false;
            // A token user with an empty path gets its owner's whole mapping: no token is
            // made that way, so such a record was damaged.
            if (out.path.empty()) {
                QV_LOG_ERROR("Skipping token %s: its path is empty.", id.c_str());
                return false;
            }
        }
        if (!node.getRequired<u64>("expiryTime", out.expiryTime) ||
            !node.getRequired<std::string>("description", out.description))
            return false;
        // Optional, unlike its neighbours: a record without user data is still whole.
        node.get<std::map<std::string, std::string>>("userData", out.userData);
        return node.getRequired<u64>("creationTime", out.creationTime);
    } catch (const std::exception& e) {
        if (id.empty())
            QV_LOG_ERROR("Skipping a token record: %s", e.what());
        else
            QV_LOG_ERROR("Skipping token %s: %s", id.c_str(), e.what());
        return false;
    }
}

// Needs mMutex held, as it walks mTokens. After a false the writer holds part of a document, which
// must be dropped and not written.
bool SharedTokenManager::writeDocument(w4::json::Writer& w) const {
    std::string sealedKey;
    {
        // The key passes through a string for encryptAtRest and is wiped whether or not the
        // sealing worked.
        std::string key(reinterpret_cast<const char*>(mSessionKey), SESSION_KEY_SIZE);
        const bool sealed = encryptAtRest(key, sealedKey);
        wipe(key);
        if (!sealed) {
            QV_LOG_ERROR("Failed to save shared tokens: the at-rest encryption is not ready.");
            return false;
        }
    }
    auto writeToken = [&](const Token& t) {
        std::string token, sessionToken, session;
        // All sealing comes before the object is opened, so a failure adds nothing for this token.
        if (!encryptAtRest(t.token, token) ||
            !sealOptional(t.ownerTokenSessionId.token, &sessionToken) ||
            !sealOptional(t.ownerTokenSessionId.session, &session))
            return false;
        w << w4::json::StartObject;
        w << "type" << t.type << "token" << token << "owner" << t.owner;
        w << "ownerUserId" << t.ownerUserId;
        w << "ownerTokenSessionId" << w4::json::StartObject << "token" << sessionToken
          << "session" << session << w4::json::EndObject;
        w << "passwordProtected" << t.passwordProtected;
        if (t.passwordProtected) {
            w << "passwordHash" << w4::base64Encode(t.passwordHash, PASSWORD_HASH_SIZE);
            w << "passwordSalt" << w4::base64Encode(t.passwordSalt, PASSWORD_SALT_SIZE);
            w << "passwordHashMethod" << t.passwordHashMethod;
        }
        if (t.type == DownloadToken) {
            w << "manifestId" << t.manifestId << "downloadCount" << t.downloadCount
              << "downloadLimit" << t.downloadLimit;
        } else {
            w << "permissions" << t.permissions << "path" << t.path << "sandboxed"
              << t.sandboxed;
        }
        w << "expiryTime" << t.expiryTime << "description" << t.description << "userData"
          << t.userData << "creationTime" << t.creationTime;
        w << w4::json::EndObject;
        return true;
    };
    w << w4::json::StartObject << "sessionKey" << sealedKey;
    // Goes over mTokens once for each type. Both arrays are written even when empty, because
    // readTokensFile rejects a file without tokens.
    for (u32 type : {static_cast<u32>(DownloadToken), static_cast<u32>(APIToken)}) {
        w << (type == DownloadToken ? "tokens" : "apitokens") << w4::json::StartArray;
        for (const auto& [text, token] : mTokens) {
            if (token.type != type)
                continue;
            if (!writeToken(token)) {
                QV_LOG_ERROR("Failed to save shared tokens: a token cannot be sealed.");
                return false;
            }
        }
        w << w4::json::EndArray;
    }
    w << w4::json::EndObject;
    return true;
}

bool SharedTokenManager::save() {
    w4::json::Writer writer;
    std::string path;
    {
        w4::MutexLock lock(mMutex);
        // Nothing to save counts as success. That covers an unchanged store and a server without a
        // state directory.
        if (mTokenDirectory.empty() || !mChanged)
            return true;
        // On this return and the next one mChanged is still set, so a later save() tries again.
        if (!keepUnreadableFileAside())
            return false;
        if (!writeDocument(writer))
            return false;
        // Cleared under the lock and before the write: a change made by another thread during the
        // write sets it again and is picked up by the next save().
        mChanged = false;
        path = tokensFilePath();
    }
    // Runs without the lock, so a slow disk does not hold up token checks; the document was
    // completed above.
    if (writeJsonFile(path, writer) != JsonFileResult_Success) {
        w4::MutexLock lock(mMutex);
        // Puts the flag back, since the changes in this document did not reach the disk.
        mChanged = true;
        return false;
    }
    return true;
}

// Takes just the index mutex, so a directory listing does not wait for a manager that is busy
// under mMutex. The match is exact: a folder above or below a shared path does not count.
bool isTokenSharedPath(const std::string& displayPath) {
    PathIndex& index = pathIndex();
    w4::MutexLock lock(index.mutex);
    return index.paths.count(displayPath) != 0;
}

} // namespace vq
