// API tokens made by one owner, for the listings' token-shared feature bit: each token's path
// is shared under the display text `display` gives for it. The at-rest keys the token store
// needs are set for the object's life and wiped when it dies.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "server/users/atrest.h"
#include "server/users/sharedtokenmanager.h"
#include "support/testsupport.h"

namespace vq::testfiles {

class TokenShares {
public:
    explicit TokenShares(std::function<std::string(const std::string& path)> display) {
        u8 key[AT_REST_KEY_SIZE];
        for (size_t i = 0; i < sizeof key; ++i)
            key[i] = static_cast<u8>(i * 3 + 1);
        setAtRestTableKey(key);
        setAtRestServerKey(key);
        mLoaded = mTokens.load(mState.path(), false, false, nullptr);
        mOwner.loggedOn = true;
        mOwner.name = "owner";
        mOwner.sid = w4::WinSID::forUid(5001);
        mOwner.permissions = Permission_Default;
        mOwner.resolvePath = [display = std::move(display)](const std::string& path,
                                                             std::string* shown, std::string*) {
            *shown = display(path);
            return true;
        };
    }
    ~TokenShares() { wipeAtRestKeys(); }
    TokenShares(const TokenShares&) = delete;
    TokenShares& operator=(const TokenShares&) = delete;

    // The token store's load.
    const Response& loaded() const { return mLoaded; }

    // An unlimited API token over `path`.
    [[nodiscard]] Response share(const std::string& path) {
        SharedTokenManager::Token token;
        return mTokens.createAPIToken(mOwner, "", path, 0, "", ~0ull, token);
    }

private:
    qvtest::TempDir mState;
    SharedTokenManager mTokens;
    TokenCaller mOwner;
    Response mLoaded;
};

} // namespace vq::testfiles
