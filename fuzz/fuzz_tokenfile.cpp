// The tokens file ("tokens/tokens.json" of the state directory), read by
// vq::SharedTokenManager::load from a scratch directory with fixed at-rest keys, then saved and
// read again.
//
// Input: a 1-byte set-up, then the file's text.
//   0  u8   bit 0 download tokens disabled; bit 1 API tokens disabled; bit 2 the file is not
//           owner-only (mode 0644); bit 3 the file is a symbolic link to the text
//   then the text. Every JSON string written "=<plain>" (up to the next quote) is replaced by
//   the at-rest sealed text of <plain>, so records with secrets that open can be written.
//
// Invariants: loading always succeeds and loses nothing: the file is either still in place,
// unchanged, or moved aside whole as "tokens.json.<time>", owner-only; every loaded token
// is found by its text as its own type, has a text, the permission word of its type and (an
// API token) a path; one manifest is acquired per download token; a session code made by the
// store verifies and a changed one does not; after a change the store saves, owner-only, and a
// second store reads back exactly the same tokens; purging leaves no expired token.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "arch/clock.h"
#include "arch/file.h"
#include "fuzz/fuzzsupport.h"
#include "server/users/atrest.h"
#include "server/users/permission.h"
#include "server/users/sharedtokenmanager.h"

namespace {

namespace fs = boost::filesystem;
using Manager = vq::SharedTokenManager;
using Token = Manager::Token;

constexpr size_t kMaxInput = 32 * 1024;

const std::string& stateDir() {
    static const std::string dir = qvfuzz::scratchDirectory() + "/state";
    return dir;
}
std::string tokenDir() { return stateDir() + "/tokens"; }
std::string tokensFile() { return tokenDir() + "/tokens.json"; }

// Replaces every "=<plain>" string by the sealed text of <plain>.
std::string sealMarked(const std::string& text) {
    std::string out;
    size_t pos = 0;
    for (;;) {
        const size_t mark = text.find("\"=", pos);
        const size_t end = mark == std::string::npos ? mark : text.find('"', mark + 2);
        if (end == std::string::npos) {
            out.append(text, pos, std::string::npos);
            return out;
        }
        std::string sealed;
        QV_FUZZ_CHECK(vq::encryptAtRest(text.substr(mark + 2, end - mark - 2), sealed));
        out.append(text, pos, mark + 1 - pos);
        out += sealed;
        out += '"';
        pos = end + 1;
    }
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    QV_FUZZ_CHECK(fd >= 0);
    QV_FUZZ_CHECK(::fchmod(fd, mode) == 0);
    QV_FUZZ_CHECK(::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
    ::close(fd);
}

mode_t modeOf(const std::string& path) {
    struct stat st;
    QV_FUZZ_CHECK(::lstat(path.c_str(), &st) == 0);
    return st.st_mode;
}

// The files of the token directory besides the tokens file and the save's own temporary.
std::vector<std::string> asideFiles() {
    std::vector<std::string> out;
    for (const fs::directory_entry& e : fs::directory_iterator(tokenDir())) {
        const std::string name = e.path().filename().string();
        if (name.rfind("tokens.json.", 0) == 0 && name != "tokens.json.tmp")
            out.push_back(e.path().string());
    }
    return out;
}

vq::TokenCaller wrangler() {
    vq::TokenCaller caller;
    caller.loggedOn = true;
    caller.name = "wrangler";
    caller.sid = w4::WinSID::forUid(0);
    caller.permissions = vq::Permission_Default | vq::Permission_Wrangler;
    return caller;
}

struct Loaded {
    std::vector<Token> tokens;  // by token text
};

Loaded readBack(Manager& manager) {
    Loaded out;
    std::vector<std::string> texts;
    QV_FUZZ_CHECK(manager.listTokens(wrangler(), texts).success);
    for (const std::string& text : texts) {
        Token download;
        Token api;
        const bool isDownload = manager.getToken(wrangler(), text, Manager::DownloadToken,
                                                 download).success;
        const bool isApi = manager.getToken(wrangler(), text, Manager::APIToken, api).success;
        QV_FUZZ_CHECK(isDownload != isApi);
        const Token& t = isDownload ? download : api;
        QV_FUZZ_CHECK(t.token == text && !t.token.empty());
        if (isDownload) {
            QV_FUZZ_CHECK(t.type == Manager::DownloadToken);
            QV_FUZZ_CHECK(t.permissions == Manager::DOWNLOAD_TOKEN_PERMISSIONS);
        } else {
            QV_FUZZ_CHECK(t.type == Manager::APIToken);
            QV_FUZZ_CHECK((t.permissions & ~Manager::API_TOKEN_PERMISSION_MASK) == 0);
            QV_FUZZ_CHECK(!t.path.empty());
        }
        out.tokens.push_back(t);
    }
    std::sort(out.tokens.begin(), out.tokens.end(),
              [](const Token& a, const Token& b) { return a.token < b.token; });
    return out;
}

bool sameToken(const Token& a, const Token& b) {
    return a.type == b.type && a.token == b.token && a.owner == b.owner &&
           a.ownerUserId == b.ownerUserId && a.ownerTokenSessionId == b.ownerTokenSessionId &&
           a.passwordProtected == b.passwordProtected &&
           (!a.passwordProtected ||
            (std::memcmp(a.passwordHash, b.passwordHash, sizeof a.passwordHash) == 0 &&
             std::memcmp(a.passwordSalt, b.passwordSalt, sizeof a.passwordSalt) == 0 &&
             a.passwordHashMethod == b.passwordHashMethod)) &&
           a.manifestId == b.manifestId && a.downloadCount == b.downloadCount &&
           a.downloadLimit == b.downloadLimit && a.path == b.path && a.sandboxed == b.sandboxed &&
           a.permissions == b.permissions && a.expiryTime == b.expiryTime &&
           a.creationTime == b.creationTime && a.description == b.description &&
           a.userData == b.userData;
}

void checkSessionCodes(Manager& manager) {
    std::string code;
    QV_FUZZ_CHECK(manager.makeSessionCode("token-user", code));
    QV_FUZZ_CHECK(manager.verifySessionCode("token-user", code));
    QV_FUZZ_CHECK(!manager.verifySessionCode("token-user2", code));
    code[code.size() / 2] = code[code.size() / 2] == 'A' ? 'B' : 'A';
    QV_FUZZ_CHECK(!manager.verifySessionCode("token-user", code));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::fuzzInit();
    static const bool keys = (qvfuzz::setFixedAtRestKeys(), true);
    (void)keys;
    if (size == 0 || size > kMaxInput)
        return 0;
    const u8 setup = data[0];
    const bool downloadOff = (setup & 1) != 0;
    const bool apiOff = (setup & 2) != 0;
    const std::string text =
        sealMarked(std::string(reinterpret_cast<const char*>(data + 1), size - 1));

    boost::system::error_code ec;
    fs::remove_all(stateDir(), ec);
    QV_FUZZ_CHECK(w4::createPrivateDirectory(tokenDir()));
    if (setup & 8) {
        const std::string target = stateDir() + "/linked.json";
        writeFile(target, text, 0600);
        QV_FUZZ_CHECK(::symlink(target.c_str(), tokensFile().c_str()) == 0);
    } else {
        writeFile(tokensFile(), text, (setup & 4) ? 0644 : 0600);
    }
    const mode_t modeBefore = modeOf(tokensFile());
    qvfuzz::InputClock clock;

    Loaded first;
    {
        Manager manager;
        size_t acquired = 0;
        QV_FUZZ_CHECK(manager.load(stateDir(), downloadOff, apiOff,
                                   [&](const std::string&) { ++acquired; })
                          .success);

        // Nothing is lost: in place and unchanged, or aside whole and owner-only.
        const std::vector<std::string> aside = asideFiles();
        struct stat st;
        if (::lstat(tokensFile().c_str(), &st) == 0) {
            QV_FUZZ_CHECK(aside.empty());
            QV_FUZZ_CHECK(readAll(tokensFile()) == text);
            QV_FUZZ_CHECK(modeOf(tokensFile()) == modeBefore);
        } else {
            QV_FUZZ_CHECK(!(downloadOff && apiOff));
            QV_FUZZ_CHECK(aside.size() == 1);
            QV_FUZZ_CHECK(readAll(aside[0]) == text);
            if (S_ISREG(modeOf(aside[0])))
                QV_FUZZ_CHECK((modeOf(aside[0]) & 077) == 0);
        }

        first = readBack(manager);
        size_t downloads = 0;
        for (const Token& t : first.tokens) {
            QV_FUZZ_CHECK(t.type == Manager::DownloadToken ? !downloadOff : !apiOff);
            downloads += t.type == Manager::DownloadToken ? 1 : 0;
        }
        QV_FUZZ_CHECK(acquired == downloads);
        checkSessionCodes(manager);

        if (first.tokens.empty())
            return 0;
        // A change makes the store save; what it writes is what the next start reads.
        const Token& changed = first.tokens.front();
        QV_FUZZ_CHECK(manager.updateToken(wrangler(), changed.token, changed.type, nullptr,
                                          &changed.description)
                          .success);
        QV_FUZZ_CHECK(manager.save());
        QV_FUZZ_CHECK((modeOf(tokensFile()) & 07777) == 0600);

        // Purging removes exactly the expired tokens.
        const u64 now = w4::wallClockMicros();
        // Tokens may expire between `now` and the purge: what it removed is checked below.
        (void)manager.purgeExpired();
        const Loaded purged = readBack(manager);
        size_t live = 0;
        for (const Token& t : first.tokens)
            live += t.isExpired(now) ? 0 : 1;
        QV_FUZZ_CHECK(purged.tokens.size() == live);
        for (const Token& t : purged.tokens)
            QV_FUZZ_CHECK(!t.isExpired(now));
    }

    Manager second;
    QV_FUZZ_CHECK(second.load(stateDir(), downloadOff, apiOff, {}).success);
    const Loaded again = readBack(second);
    QV_FUZZ_CHECK(again.tokens.size() == first.tokens.size());
    for (size_t i = 0; i < first.tokens.size(); ++i)
        QV_FUZZ_CHECK(sameToken(first.tokens[i], again.tokens[i]));
    return 0;
}
