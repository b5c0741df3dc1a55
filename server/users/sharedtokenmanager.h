// vq::SharedTokenManager: the store of shared (download) tokens and API (upload) tokens.
//
// A download token lets whoever knows its text (and password) download one manifest, up to a
// download limit and until an expiry time. An API token gives API access to one path with a
// permission word that is at most its creator's. The store makes readable random token texts,
// hashes token passwords (PBKDF2-HMAC-SHA256), decides who may see or change a token,
// authenticates token logins, counts downloads, makes and checks the session codes of token
// logins, purges expired tokens, and persists everything in "tokens/tokens.json" of the
// persistent state directory.
//
// Tokens file (one JSON object, owner-only; bearer secrets sealed with the at-rest encryption,
// server/atrest.h):
//
//   "sessionKey"  sealed text of the 32-byte session key
//   "tokens"      array of download tokens, by token text
//   "apitokens"   array of API tokens, by token text
//
// Each token object, keys in this order: "type", "token" (sealed), "owner", "ownerUserId"
// (SID text), "ownerTokenSessionId" {"token", "session"} (each sealed, or "" when empty),
// "passwordProtected", then only when protected "passwordHash", "passwordSalt" (base64 of 32
// bytes) and "passwordHashMethod"; download tokens "manifestId", "downloadCount",
// "downloadLimit"; API tokens "permissions", "path", "sandboxed"; then "expiryTime",
// "description", "userData", "creationTime". Times are microseconds since 1970 (UTC); an
// expiry of 0 never expires.
//
// Ownership and threads: one instance is a member of the API manager, loaded once at start-up
// before the API is served. Every public method may be called from any thread. One mutex
// guards the store for the whole of each operation, except the password hashing (creation and
// login), which runs outside it. The installed callbacks (acquire-manifest while loading,
// release-manifest and sync-folder removal when a token is removed) run while that mutex is
// held: the token lock is taken before the manifest store's and the sync-folder manager's,
// and a callback must not call back into the store.
// The session key is written only by load(), before other threads use the store, so the
// session-code methods take no lock.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "arch/thread.h"
#include "arch/types.h"
#include "arch/winsid.h"
#include "server/framework/response.h"
#include "server/net/id.h"
#include "server/users/pathresolution.h"
#include "server/users/permission.h"
#include "server/users/user.h"

namespace vq {

// The caller of a token operation as the store sees it. Filled from a vq::User by fromUser;
// the store reads nothing else of a user.
struct TokenCaller {
    bool loggedOn = false;
    std::string name;
    w4::WinSID sid;
    Permission permissions = 0;
    bool tokenUser = false;
    SharedTokenSessionId session;  // the token login's token and session (token users)
    bool sandboxed = false;
    // Resolves an API token's path for the caller: true with the path's display text, or
    // false with the resolver's error text. Unset: every path is refused.
    std::function<bool(const std::string& path, std::string* display, std::string* error)>
        resolvePath;

    static TokenCaller fromUser(const boost::intrusive_ptr<User>& user);
};

class SharedTokenManager {
public:
    enum TokenType : u32 {
        DownloadToken = 0,  // separator "."
        APIToken = 1,       // separator "-"
    };

    static constexpr size_t PASSWORD_HASH_SIZE = 32;
    static constexpr size_t PASSWORD_SALT_SIZE = 32;
    static constexpr size_t SESSION_KEY_SIZE = 32;
    static constexpr u32 PASSWORD_HASH_PBKDF2_SHA256 = 0;
    static constexpr u32 PBKDF2_ITERATIONS = 1000000;
    // A download token's word whatever was stored; also the mask its creator must hold.
    static constexpr u64 DOWNLOAD_TOKEN_PERMISSIONS = 0x3801FE40ull;
    // An API token never carries the superuser, wrangler or wrangler-eligible bit: its holder
    // must not be raised above the creator's ordinary rights.
    static constexpr u64 API_TOKEN_PERMISSION_MASK = 0x4FFFFFFFFFFFFFFFull;
    // Session code: base64 of 10 random bytes followed by their HMAC-SHA256 (56 characters).
    static constexpr size_t SESSION_NONCE_SIZE = 10;
    static constexpr size_t SESSION_CODE_BYTES = SESSION_NONCE_SIZE + 32;

    static constexpr const char* TOKENS_DIRECTORY = "tokens";
    static constexpr const char* TOKENS_FILE = "tokens.json";

    // One token. Copies are field by field; the password hash and salt are wiped when a record
    // is destroyed.
    struct Token {
        Token();
        ~Token();
        Token(const Token&) = default;
        Token(Token&&) = default;
        Token& operator=(const Token&) = default;
        Token& operator=(Token&&) = default;

        // expiryTime is set and lies before `nowMicros`; valid in its own microsecond.
        bool isExpired(u64 nowMicros) const;
        bool isExpired() const;

        u32 type;
        std::string token;
        std::string owner;
        w4::WinSID ownerUserId;
        SharedTokenSessionId ownerTokenSessionId;
        bool passwordProtected;
        u8 passwordHash[PASSWORD_HASH_SIZE];
        u8 passwordSalt[PASSWORD_SALT_SIZE];
        u32 passwordHashMethod;
        std::string manifestId;
        u32 downloadCount;
        u32 downloadLimit;
        std::string path;
        std::string resolvedPath;  // display path of an API token; not in the tokens file
        bool sandboxed;
        u64 permissions;
        u64 expiryTime;
        u64 creationTime;
        std::string description;
        std::map<std::string, std::string> userData;
    };

    using ManifestCallback = std::function<void(const std::string& manifestId)>;
    using SyncFolderRemover = std::function<void(const std::string& token)>;

    SharedTokenManager();
    ~SharedTokenManager();
    SharedTokenManager(const SharedTokenManager&) = delete;
    SharedTokenManager& operator=(const SharedTokenManager&) = delete;

    // Start-up, once. Reads "<dir>/tokens/tokens.json" (dir may be empty: nothing persists)
    // and calls acquireManifest for every download token read. Always success; a file that
    // cannot be used is logged ("Failed to load shared tokens: %s") and kept aside
    // (keepStateFileAside), so that no save replaces it.
    Response load(const std::string& persistentStateDir, bool sharedTokensDisabled,
                  bool apiTokensDisabled, const ManifestCallback& acquireManifest);
    // True when load met a tokens file it could not use.
    bool unreadableStateAtStart() {
        w4::MutexLock lock(mMutex);
        return mUnreadableStateAtStart;
    }

    // The manifest store's release, called with the manifest id of every token removed (empty
    // for an API token); setManifestLookup is the same installation under its other name.
    void setReleaseManifestCallback(ManifestCallback callback);
    void setManifestLookup(ManifestCallback callback) {
        setReleaseManifestCallback(std::move(callback));
    }
    // The sync-folder manager's removal by token, called for every API token removed.
    void setSyncFolderRemover(SyncFolderRemover callback);

    // True when nothing needed writing or the file was replaced; a failure keeps the changes
    // for the next save.
    [[nodiscard]] bool save();
    // Removes expired tokens; whether the store holds unsaved changes.
    [[nodiscard]] bool purgeExpired();

    Response createSharedToken(const TokenCaller& user, const std::string& password,
                               const std::string& manifestId, u32 downloadLimit,
                               u32 timeLimitSeconds, const std::string& description,
                               Token& out);
    Response createAPIToken(const TokenCaller& user, const std::string& password,
                            const std::string& path, u32 timeLimitSeconds,
                            const std::string& description, u64 permissions, Token& out);
    Response getToken(const TokenCaller& user, const std::string& token, u32 type, Token& out);
    // Appends the texts of the tokens of both kinds that the user may see.
    Response listTokens(const TokenCaller& user, std::vector<std::string>& out);
    // Null arguments leave the field as it is; a time limit counts from the token's creation.
    Response updateToken(const TokenCaller& user, const std::string& token, u32 type,
                         const u32* timeLimitSeconds, const std::string* description);
    Response deleteToken(const TokenCaller& user, const std::string& token, u32 type,
                         std::string* manifestId);
    Response updateUserData(const TokenCaller& user, const std::string& token, u32 type,
                            const std::string& key, const std::string& value, Token& out);
    Response deleteUserData(const TokenCaller& user, const std::string& token, u32 type,
                            const std::string& key, Token& out);
    // +1 or -1 download of the manifest by the caller's own download token.
    Response checkDownload(const TokenCaller& user, const std::string& manifestId, i32 delta);

    // The same operations for a vq::User.
    Response createSharedToken(const boost::intrusive_ptr<User>& user, const std::string& password,
                               const std::string& manifestId, u32 downloadLimit,
                               u32 timeLimitSeconds, const std::string& description,
                               Token& out) {
        return createSharedToken(TokenCaller::fromUser(user), password, manifestId,
                                 downloadLimit, timeLimitSeconds, description, out);
    }
    Response createAPIToken(const boost::intrusive_ptr<User>& user, const std::string& password,
                            const std::string& path, u32 timeLimitSeconds,
                            const std::string& description, u64 permissions, Token& out) {
        return createAPIToken(TokenCaller::fromUser(user), password, path, timeLimitSeconds,
                              description, permissions, out);
    }
    Response getToken(const boost::intrusive_ptr<User>& user, const std::string& token, u32 type,
                      Token& out) {
        return getToken(TokenCaller::fromUser(user), token, type, out);
    }
    Response listTokens(const boost::intrusive_ptr<User>& user, std::vector<std::string>& out) {
        return listTokens(TokenCaller::fromUser(user), out);
    }
    Response updateToken(const boost::intrusive_ptr<User>& user, const std::string& token,
                         u32 type, const u32* timeLimitSeconds, const std::string* description) {
        return updateToken(TokenCaller::fromUser(user), token, type, timeLimitSeconds,
                           description);
    }
    Response deleteToken(const boost::intrusive_ptr<User>& user, const std::string& token,
                         u32 type, std::string* manifestId) {
        return deleteToken(TokenCaller::fromUser(user), token, type, manifestId);
    }
    Response updateUserData(const boost::intrusive_ptr<User>& user, const std::string& token,
                            u32 type, const std::string& key, const std::string& value,
                            Token& out) {
        return updateUserData(TokenCaller::fromUser(user), token, type, key, value, out);
    }
    Response deleteUserData(const boost::intrusive_ptr<User>& user, const std::string& token,
                            u32 type, const std::string& key, Token& out) {
        return deleteUserData(TokenCaller::fromUser(user), token, type, key, out);
    }
    Response checkDownload(const boost::intrusive_ptr<User>& user, const std::string& manifestId,
                           i32 delta) {
        return checkDownload(TokenCaller::fromUser(user), manifestId, delta);
    }

    // A token login (no user involved); on success a copy of the token.
    Response authenticateToken(const std::string& token, const std::string& password, Token& out);
    // An existing, unexpired token: copies only its path and sandboxed flag into out.
    Response lookupValidToken(const std::string& token, Token& out);

    [[nodiscard]] bool makeSessionCode(const std::string& name, std::string& out);
    [[nodiscard]] bool verifySessionCode(const std::string& name, const std::string& code);

    // PBKDF2-HMAC-SHA256, 1,000,000 iterations; false for another method or a library error.
    [[nodiscard]] static bool hashPassword(const std::string& password, u32 method,
                                           const u8 salt[PASSWORD_SALT_SIZE],
                                           u8 hash[PASSWORD_HASH_SIZE]);

private:
    struct OwnerEntry {
        std::string token;
        SharedTokenSessionId session;
    };
    // Empty SIDs first, then WinSID order: a strict order also when SIDs are empty.
    struct SidLess {
        bool operator()(const w4::WinSID& a, const w4::WinSID& b) const;
    };

    Response checkAccess(const TokenCaller& user, const Token& token, int mode) const;
    // The token of that text and type the user may access, or the not-found answer; in mode 1 a
    // download token's own session may read it too. The caller holds mMutex.
    Response findAccessible(const TokenCaller& user, const std::string& text, u32 type,
                            Token** found, int mode = 0);
    // Under the lock, runs `change` on the token the logged-on user may access and marks the
    // store changed; otherwise the refusal.
    Response changeAccessible(const TokenCaller& user, const std::string& token, u32 type,
                              const std::function<void(Token&)>& change);
    Response createToken(const TokenCaller& user, const std::string& password,
                         u32 timeLimitSeconds, Token& record, Token& out);
    [[nodiscard]] bool insertToken(const Token& record, bool markChanged);
    [[nodiscard]] bool removeToken(const std::string& text);
    [[nodiscard]] u32 readTokensFile(const ManifestCallback& acquireManifest, bool* sessionKeyRead);
    [[nodiscard]] bool readToken(const w4::JsonNode& node, u32 expectedType, Token& out) const;
    [[nodiscard]] bool writeDocument(w4::json::Writer& writer) const;
    [[nodiscard]] bool keepUnreadableFileAside();
    std::string tokensFilePath() const;

    w4::Mutex mMutex;
    ManifestCallback mReleaseManifest;
    SyncFolderRemover mSyncFolderRemover;
    std::map<std::string, Token> mTokens;
    std::multimap<w4::WinSID, OwnerEntry, SidLess> mOwners;
    u8 mSessionKey[SESSION_KEY_SIZE];
    std::string mTokenDirectory;
    bool mSharedTokensDisabled = false;
    bool mApiTokensDisabled = false;
    bool mChanged = false;
    // The tokens file could not be used and is still in place: no save until it is aside.
    bool mUnreadableFileInPlace = false;
    // The tokens file could not be used at load: the manifests it named may still be wanted.
    bool mUnreadableStateAtStart = false;
};

// Whether some API token's display path equals `displayPath` exactly (listings mark such
// folders as shared). Process-wide; any thread.
bool isTokenSharedPath(const std::string& displayPath);

inline TokenCaller TokenCaller::fromUser(const boost::intrusive_ptr<User>& user) {
    TokenCaller caller;
    if (!user)
        return caller;
    caller.loggedOn = user->isAuthed();
    caller.name = user->getUserName();
    caller.sid = user->getSid();
    caller.permissions = user->getPermissions();
    caller.tokenUser = user->isTokenUser();
    caller.session = user->getTokenSessionId();
    caller.sandboxed = user->isSandboxed();
    caller.resolvePath = [user](const std::string& path, std::string* display,
                                std::string* error) {
        ResolvedPath resolved{boost::filesystem::path(path)};
        if (!user->resolvePath(resolved, error, nullptr, false, true))
            return false;
        *display = resolved.displayString();
        return true;
    };
    return caller;
}

} // namespace vq
