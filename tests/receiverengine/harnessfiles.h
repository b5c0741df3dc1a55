// What the end-to-end tests read and write around the harness programs: pseudo-random source
// files, qv_send's JSON report (final or progress) and qv_recv's stats file.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "arch/jsonreader.h"
#include "arch/types.h"
#include "support/accounts.h"
#include "support/testsupport.h"

namespace qvtest {

// splitmix64: file contents at memory speed, different per seed.
class Prng {
public:
    explicit Prng(u64 seed) : mState(seed) {}
    u64 next() {
        u64 z = (mState += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

private:
    u64 mState;
};

inline void writeRandomFile(const std::string& path, u64 size, u64 seed) {
    constexpr u64 kChunk = 1024 * 1024;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    Prng prng(seed);
    std::vector<u64> chunk(kChunk / sizeof(u64));
    for (u64 done = 0; done < size;) {
        for (u64& word : chunk)
            word = prng.next();
        const size_t n = size_t(std::min<u64>(size - done, kChunk));
        ASSERT_EQ(::write(fd, chunk.data(), n), ssize_t(n)) << path;
        done += n;
    }
    ASSERT_EQ(::close(fd), 0);
}

// The account qv_recv runs as when the tests run as root: a receiver running as root requires
// authentication, and credentials only travel encrypted. Empty when not root.
struct ReceiverAccount {
    std::unique_ptr<TestAccounts> accounts;
    std::string user;
    uid_t uid = 0;
    gid_t gid = 0;

    // Makes the account and hands it the directories; a fatal test failure when it cannot.
    void setUp(const std::vector<std::string>& owned) {
        if (!isRoot())
            return;
        accounts = std::make_unique<TestAccounts>(std::vector<std::string>{"recv"},
                                                  std::set<std::string>{});
        ASSERT_TRUE(accounts->available()) << "cannot make the receiver's test account";
        user = accounts->name("recv");
        const passwd* pw = ::getpwnam(user.c_str());
        ASSERT_NE(pw, nullptr) << user;
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        for (const std::string& d : owned)
            ASSERT_EQ(::chown(d.c_str(), uid, gid), 0) << d;
    }
};

// The JSON object qv_send writes at the end and, while it runs, into its progress file.
struct SendReport {
    struct Transfer {
        std::string to;
        std::string result;
        double snapshotSeconds = 0;
        u64 bytesSent = 0;
    };
    std::string result;
    std::string errorMessage;
    std::string cipher;
    u64 totalBlocks = 0;
    u64 blocksSent = 0;
    u64 blocksAcked = 0;
    u64 blocksRetransmitted = 0;
    u64 packetsSent = 0;
    double elapsedSeconds = 0;
    u64 allocationsSteady = 0;
    u64 datagramsSteady = 0;
    double allocationsPerDatagram = 0;
    std::vector<Transfer> transfers;
};

inline bool parseReport(const std::string& text, SendReport* out) {
    try {
        w4::JsonReader reader(true);
        if (text.empty() || !reader.parse(text, 0))
            return false;
        const w4::JsonNode& root = reader.root();
        SendReport r;
        if (!root.getRequired("result", r.result) ||
            !root.getRequired("errorMessage", r.errorMessage) ||
            !root.getRequired("cipher", r.cipher) ||
            !root.getRequired("totalBlocks", r.totalBlocks) ||
            !root.getRequired("blocksSent", r.blocksSent) ||
            !root.getRequired("blocksAcked", r.blocksAcked) ||
            !root.getRequired("blocksRetransmitted", r.blocksRetransmitted) ||
            !root.getRequired("packetsSent", r.packetsSent) ||
            !root.getRequired("elapsedSeconds", r.elapsedSeconds) ||
            !root.getRequired("allocationsSteady", r.allocationsSteady) ||
            !root.getRequired("datagramsSteady", r.datagramsSteady) ||
            !root.getRequired("allocationsPerDatagram", r.allocationsPerDatagram))
            return false;
        const w4::JsonNode* transfers = root.find("transfers");
        if (transfers == nullptr)
            return false;
        for (const w4::JsonNode* item : transfers->items()) {
            SendReport::Transfer t;
            if (!item->getRequired("to", t.to) || !item->getRequired("result", t.result) ||
                !item->getRequired("snapshotSeconds", t.snapshotSeconds) ||
                !item->getRequired("bytesSent", t.bytesSent))
                return false;
            r.transfers.push_back(t);
        }
        *out = r;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// qv_recv's stats file: "name value" lines up to "end", then the decimal lines after it;
// empty while incomplete.
inline std::map<std::string, double> readStats(const std::string& path) {
    std::map<std::string, double> out;
    std::istringstream lines(readFile(path));
    std::string name;
    double value = 0;
    bool ended = false;
    while (lines >> name) {
        if (name == "end") {
            ended = true;
            continue;
        }
        if (!(lines >> value))
            return {};
        out[name] = value;
    }
    return ended ? out : std::map<std::string, double>{};
}

// The whole-number counters before "end"; empty while incomplete.
inline std::map<std::string, u64> readCounters(const std::string& path) {
    std::map<std::string, u64> out;
    std::istringstream lines(readFile(path));
    std::string name;
    u64 value = 0;
    while (lines >> name) {
        if (name == "end")
            return out;
        if (!(lines >> value))
            break;
        out[name] = value;
    }
    return {};
}

} // namespace qvtest
