// Kill soak: two quorvelle server programs on 127.0.0.1, a sender A and a receiver B, each on
// its own state directory, and transfer after transfer from A to B through A's API while one
// side or the other is killed with SIGKILL at a point the seed picks (right after the transfer
// is made, at a fraction of its blocks, just after a checkpoint reached A's state file, as its
// last block goes) and started again on the same state and ports. Each transfer must end
// complete with an identical tree, no part file left, no state file lost or kept aside as
// damaged, and re-sent bytes within what the last checkpoint before the kill allows.
//
//   killsoak [--seed N] [--kills N] [--transfers N] [--big-mib N] [--rate BYTES_PER_S]
//            [--exclude SIDE:PHASE]... [--no-receiver-resent-bound] [--keep] [--verbose]
//
// PHASE is manifest, data, flush or completion; an excluded side and phase is never drawn.
// Re-sent bytes are blocksSent beyond totalBlocks, times the block size, plus what a killed
// sender had sent past its last saved counters; after a receiver kill they may be reported
// without counting as a failure. Kill points are seen through send.getTransfer, whose counters
// move about once a second: a data kill lands on the first reading at or past its fraction, and
// one whose fraction falls in the last second lands after the end, marked "(late)".
//
// One line per kill, one summary line; exit code 0 only when nothing failed, 2 on bad options,
// 77 when not root (test accounts need it).
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "support/accounts.h"
#include "support/apiclient.h"
#include "support/childprocess.h"
#include "support/testsupport.h"

namespace {

namespace fs = boost::filesystem;
using qvtest::ApiClient;
using qvtest::ApiReply;
using qvtest::jsonText;
using qvtest::request;

constexpr const char* kApiMarker = "Listening for API connections on 127.0.0.1:";
constexpr u32 kCheckpointSeconds = 2;
constexpr u64 kSlackBytes = 5ull << 20;
// Only a wait that sees nothing move for this long is given up: speed is the machine's.
constexpr auto kStallLimit = std::chrono::minutes(3);

struct Options {
    u64 seed = 1;
    u32 kills = 8;
    u32 transfers = 0;  // 0: as many as kills
    u32 bigMiB = 48;    // the large file is bigMiB/2 .. bigMiB MiB
    u64 rate = 12000000;  // bytes per second
    bool keep = false;
    bool verbose = false;
    std::set<std::string> excluded;  // "A:manifest" and so on: kill points never drawn
    bool receiverResentBound = true;  // false: re-sent bytes after receiver kills only reported
};

enum class Phase { Manifest, Data, Flush, Completion };
const char* phaseName(Phase p) {
    switch (p) {
    case Phase::Manifest: return "manifest";
    case Phase::Data: return "data";
    case Phase::Flush: return "flush";
    case Phase::Completion: return "completion";
    }
    return "?";
}

struct Kill {
    char side = 'A';
    Phase phase = Phase::Data;
    double fraction = 0;  // of totalBlocks, for Phase::Data
    u64 sentAtKill = 0;
    u64 sentAfterRestart = 0;  // what the restarted sender's counters went on from
    u64 totalAtKill = 0;
    std::string statusAtKill;
    bool late = false;  // the transfer had ended before the point came
    bool made = false;  // the kill happened
    std::vector<std::string> misses;
    std::vector<std::string> goneWithTransfer;  // state files naming the transfer, gone
};

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::string loadAverage() {
    std::string text = qvtest::readFile("/proc/loadavg");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Relative paths of the regular files under root.
std::set<std::string> filesUnder(const std::string& root) {
    std::set<std::string> out;
    boost::system::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (fs::is_regular_file(it->symlink_status()))
            out.insert(it->path().string().substr(root.size() + 1));
    }
    return out;
}

// Names under root that a receiver leaves only while a file is on its way: part files and
// their directories, and backups of replaced files.
std::vector<std::string> artifactsUnder(const std::string& root) {
    std::vector<std::string> out;
    boost::system::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find(".qorpart_") != std::string::npos ||
            name.find(".qorbak_") != std::string::npos)
            out.push_back(it->path().string());
    }
    return out;
}

class Soak {
public:
    explicit Soak(const Options& o) : mOpt(o), mRng(o.seed) {}

    // The exit code.
    int run();

private:
    struct Side {
        explicit Side(char n) : name(n) {}
        char name;
        std::string stateDir;
        u16 port = 0;
        u32 starts = 0;
        qvtest::ChildProcess process;
    };

    void say(const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
    void verbose(const std::string& line) {
        if (!mOpt.verbose)
            return;
        char at[32];
        std::snprintf(at, sizeof at, "  %8.2fs ", secondsSince(mBegan));
        say(at + line);
    }

    bool start(Side& s);
    bool logOn();
    bool makeTree(u32 index, std::string* src, std::string* dst);
    std::vector<Kill> plan(u32 kills);
    bool runTransfer(u32 index, std::vector<Kill> kills);
    // Polls send.getTransfer until `reached` holds or the transfer stops; false when nothing
    // moved within the stall limit or the API was lost.
    bool waitFor(const std::string& id, const std::function<bool(const ApiReply&)>& reached,
                 ApiReply* last, int pollMs = 20);
    ApiReply getTransfer(const std::string& id) {
        return mClient.call(request("send.getTransfer", "{\"transferId\": " + jsonText(id) + "}"),
                            120000);
    }
    std::string flushedText(const std::string& id) const;
    std::vector<std::string> damagedStateFiles() const;

    Options mOpt;
    std::mt19937_64 mRng;
    std::chrono::steady_clock::time_point mBegan = std::chrono::steady_clock::now();
    std::string mDir;
    std::string mUser, mPassword;
    Side mA{'A'}, mB{'B'};
    ApiClient mClient;
    std::string mDestination;
    u32 mKillsA = 0, mKillsB = 0;
    u32 mFailures = 0;
    u64 mWorstResentA = 0, mWorstResentB = 0;
    u32 mNextSide = 0;
};

bool Soak::start(Side& s) {
    const std::string log = mDir + "/" + std::string(1, char(s.name + 32)) +
                            (s.starts == 0 ? "" : "-" + std::to_string(s.starts)) + ".log";
    ++s.starts;
    const std::vector<std::string> args = {
        qvtest::quorvelleBinary(), "server", "--persistent-state-dir", s.stateDir,
        "--api-port", std::to_string(s.port), "--recv-port", std::to_string(s.port),
        "--log-level", "9"};
    // A port just let go by a killed server may take a moment to bind again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (!s.process.start(args, log, {"QV_TEST_SKIP_NETWORK_WAIT=1"}))
            return false;
        if (s.process.waitForPort(kApiMarker, 120) == s.port)
            return true;
        (void)s.process.kill(SIGKILL);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return false;
}

bool Soak::logOn() {
    mClient.close();
    if (!mClient.connect(mA.port))
        return false;
    const ApiReply started = mClient.call(request(
        "authAsync", "{\"userName\": " + jsonText(mUser) + ", \"password\": " +
                         jsonText(mPassword) + "}"));
    if (!started.success)
        return false;
    const ApiReply r = mClient.call(
        request("getRequestResult",
                "{\"requestId\": " + std::to_string(started.u64At("requestId")) + "}"),
        120000);
    return r.success;
}

bool Soak::makeTree(u32 index, std::string* src, std::string* dst) {
    *src = mDir + "/src-" + std::to_string(index);
    *dst = mDir + "/dst-" + std::to_string(index);
    fs::create_directories(*src + "/sub");
    fs::create_directories(*dst);
    const u64 low = (u64(mOpt.bigMiB) << 20) / 2, high = u64(mOpt.bigMiB) << 20;
    const u64 big = low + mRng() % (high - low + 1);
    const u32 seed = static_cast<u32>(mRng());
    qvtest::writeFile(*src + "/big", qvtest::randomBytes(big, seed));
    qvtest::writeFile(*src + "/small", qvtest::randomBytes(1 + mRng() % 70000, seed + 1));
    qvtest::writeFile(*src + "/sub/tiny", "tiny " + std::to_string(index));
    qvtest::writeFile(*src + "/sub/empty", "");
    qvtest::writeFile(*src + "/sub/mid", qvtest::randomBytes(300000 + mRng() % 300000, seed + 2));
    return qvtest::runProgram({"/bin/chown", "-R", mUser, *src, *dst}).exitCode == 0;
}

// `kills` kill points in the order a transfer reaches them, sides alternating over the run.
std::vector<Kill> Soak::plan(u32 kills) {
    std::vector<Kill> out;
    bool manifest = false, completion = false;
    for (u32 i = 0; i < kills; ++i) {
        Kill k;
        k.side = (mNextSide++ % 2) == 0 ? 'A' : 'B';
        k.phase = static_cast<Phase>(mRng() % 4);
        for (int redraw = 0; redraw < 100 && mOpt.excluded.count(std::string(1, k.side) + ":" +
                                                                 phaseName(k.phase));
             ++redraw)
            k.phase = static_cast<Phase>(mRng() % 4);
        // A transfer is made once and ends once.
        if ((k.phase == Phase::Manifest && manifest) || (k.phase == Phase::Completion && completion))
            k.phase = Phase::Data;
        manifest |= k.phase == Phase::Manifest;
        completion |= k.phase == Phase::Completion;
        k.fraction = 0.05 + 0.9 * double(mRng() % 1000) / 1000.0;
        out.push_back(k);
    }
    std::stable_sort(out.begin(), out.end(), [](const Kill& a, const Kill& b) {
        if (a.phase != b.phase)
            return a.phase < b.phase;
        return a.phase == Phase::Data && a.fraction < b.fraction;
    });
    return out;
}

bool Soak::waitFor(const std::string& id, const std::function<bool(const ApiReply&)>& reached,
                   ApiReply* last, int pollMs) {
    auto moved = std::chrono::steady_clock::now();
    std::string before;
    for (;;) {
        ApiReply r = getTransfer(id);
        if (!r.success) {
            verbose("send.getTransfer failed: " + r.text);
            *last = std::move(r);
            return false;
        }
        const rapidjson::Value* ret = r.ret();
        const bool processing = ret && ret->HasMember("processing") && (*ret)["processing"].IsTrue();
        if (reached(r) || !processing) {
            *last = std::move(r);
            return true;
        }
        const std::string now = std::to_string(r.u64At("blocksSent")) + "/" +
                                std::to_string(r.u64At("blocksAcked")) + "/" +
                                r.stringAt("status");
        if (now != before) {
            before = now;
            moved = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - moved > kStallLimit) {
            verbose("no progress for minutes: " + r.text);
            *last = std::move(r);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
}

// The flushed-block ranges of the transfer in A's state file, as text; empty while none are.
std::string Soak::flushedText(const std::string& id) const {
    static const std::regex flushed("\"blocksFlushed\"\\s*:\\s*\\{[^}]*\\}");
    static const std::regex some("\"size\"\\s*:\\s*[1-9]");
    const std::string text = qvtest::readFile(mA.stateDir + "/transfers/" + id + ".json");
    std::smatch m;
    if (!std::regex_search(text, m, flushed) || !std::regex_search(m.str(), some))
        return {};
    return m.str();
}

std::vector<std::string> Soak::damagedStateFiles() const {
    std::vector<std::string> out;
    for (const Side* s : {&mA, &mB})
        for (const std::string& f : filesUnder(s->stateDir))
            if (f.find(".damaged-") != std::string::npos)
                out.push_back(std::string(1, s->name) + ":" + f);
    return out;
}

bool Soak::runTransfer(u32 index, std::vector<Kill> kills) {
    std::string src, dst;
    if (!makeTree(index, &src, &dst)) {
        say("transfer " + std::to_string(index) + ": cannot make its tree");
        return false;
    }
    ApiReply r = mClient.call(request("send.createManifest",
                                      "{\"fileMappings\": {" + jsonText(src) + ": \"tree\"}}"));
    const std::string manifest = r.stringAt("manifestId");
    r = mClient.call(request("send.waitForManifest",
                             "{\"manifestId\": " + jsonText(manifest) + "}"),
                     120000);
    if (r.stringAt("status") != "complete") {
        say("transfer " + std::to_string(index) + ": manifest failed: " + r.text);
        return false;
    }
    r = mClient.call(
        request("send.createTransfer",
                "{\"destinationId\": " + jsonText(mDestination) + ", \"manifestId\": " +
                    jsonText(manifest) + ", \"destinationPath\": " + jsonText(dst) +
                    ", \"userName\": " + jsonText(mUser) + ", \"password\": " +
                    jsonText(mPassword) + ", \"checkpointFrequencySeconds\": " +
                    std::to_string(kCheckpointSeconds) + ", \"sendRateMax\": " +
                    std::to_string(mOpt.rate * 8 / 1000) + "}"),
        120000);
    if (!r.success) {
        say("transfer " + std::to_string(index) + ": not created: " + r.text);
        return false;
    }
    const std::string id = r.stringAt("transferId");
    verbose("transfer " + std::to_string(index) + " " + id + " with " +
            std::to_string(kills.size()) + " kills");

    std::vector<std::string> transferMisses;  // not tied to one kill
    bool lost = false;
    for (Kill& k : kills) {
        ApiReply now;
        bool seen = true;
        if (k.phase == Phase::Data) {
            seen = waitFor(id, [&](const ApiReply& t) {
                const u64 total = t.u64At("totalBlocks");
                return total != 0 && total != ~0ull &&
                       double(t.u64At("blocksSent")) >= k.fraction * double(total);
            }, &now);
        } else if (k.phase == Phase::Flush) {
            const std::string before = flushedText(id);
            seen = waitFor(id, [&](const ApiReply&) {
                const std::string f = flushedText(id);
                return !f.empty() && f != before;
            }, &now);
        } else if (k.phase == Phase::Completion) {
            seen = waitFor(id, [&](const ApiReply& t) {
                return t.u64At("blocksSent") >= t.u64At("totalBlocks") ||
                       t.stringAt("status") == "complete";
            }, &now, 1);
        }
        if (!seen) {
            transferMisses.push_back("stalled or lost its API before the " +
                                     std::string(phaseName(k.phase)) + " point: " + now.text);
            lost = true;
            break;
        }
        if (k.phase != Phase::Manifest) {
            k.sentAtKill = now.u64At("blocksSent");
            k.totalAtKill = now.u64At("totalBlocks");
            k.statusAtKill = now.stringAt("status");
            const rapidjson::Value* ret = now.ret();
            k.late = !(ret && ret->HasMember("processing") && (*ret)["processing"].IsTrue());
        } else {
            k.statusAtKill = "created";
        }
        Side& side = k.side == 'A' ? mA : mB;
        verbose("kill " + std::string(1, k.side) + " at " + phaseName(k.phase) + " " +
                std::to_string(k.sentAtKill) + "/" + std::to_string(k.totalAtKill) + " " +
                k.statusAtKill);
        const std::set<std::string> beforeA = filesUnder(mA.stateDir);
        const std::set<std::string> beforeB = filesUnder(mB.stateDir);
        (void)side.process.kill(SIGKILL);
        k.made = true;
        (k.side == 'A' ? mKillsA : mKillsB)++;
        if (k.side == 'A')
            mClient.close();
        if (!start(side)) {
            k.misses.push_back("did not start again");
            lost = true;
            break;
        }
        if (k.side == 'A' && !logOn()) {
            k.misses.push_back("no logon after the restart");
            lost = true;
            break;
        }
        verbose(std::string(1, k.side) + " started again");
        // A state file may go only as its transfer's end removes it (on either side, so a file
        // that names the transfer is judged once the transfer has ended), and a save's own
        // "<file>.tmp" may go at the next start.
        const ApiReply after = getTransfer(id);
        const std::pair<const Side*, const std::set<std::string>*> sides[] = {{&mA, &beforeA},
                                                                              {&mB, &beforeB}};
        for (const auto& [s, before] : sides) {
            const std::set<std::string> nowFiles = filesUnder(s->stateDir);
            for (const std::string& f : *before) {
                const bool tmp = f.size() > 4 && f.compare(f.size() - 4, 4, ".tmp") == 0;
                if (nowFiles.count(f) || tmp)
                    continue;
                const std::string lostFile = std::string(1, s->name) + ": " + f;
                if (f.find(id) != std::string::npos)
                    k.goneWithTransfer.push_back(lostFile);
                else
                    k.misses.push_back("state file lost on " + lostFile);
            }
        }
        if (!after.success) {
            k.misses.push_back("transfer lost: " + after.errorType + " after the restart");
            lost = true;
            break;
        }
        k.sentAfterRestart = after.u64At("blocksSent");
        if (k.sentAfterRestart < k.sentAtKill)
            verbose("sender counters went back from " + std::to_string(k.sentAtKill) + " to " +
                    std::to_string(k.sentAfterRestart));
    }

    ApiReply done;
    if (!lost && !waitFor(id, [](const ApiReply&) { return false; }, &done))
        transferMisses.push_back("stalled: " + done.text);
    if (!lost)
        done = mClient.call(
            request("send.waitForTransfer", "{\"transferId\": " + jsonText(id) + "}"), 600000);

    u64 resent = 0;
    if (!lost) {
        if (done.stringAt("status") != "complete")
            transferMisses.push_back("status " + done.stringAt("status") + ": " +
                                     (done.ret() && done.ret()->HasMember("errorMessage") &&
                                              (*done.ret())["errorMessage"].IsString()
                                          ? (*done.ret())["errorMessage"].GetString()
                                          : done.text));
        if (done.stringAt("status") != "complete")
            for (Kill& k : kills)
                for (const std::string& f : k.goneWithTransfer)
                    k.misses.push_back("state file lost on " + f);
        const qvtest::RunResult diff = qvtest::runProgram({"/usr/bin/diff", "-rq", src, dst + "/tree"});
        if (diff.exitCode != 0)
            transferMisses.push_back("trees differ: " + diff.out);
        const std::vector<std::string> left = artifactsUnder(dst);
        for (const std::string& a : left)
            transferMisses.push_back("left under the destination: " + a);
        const u64 sent = done.u64At("blocksSent"), total = done.u64At("totalBlocks");
        const u64 blockSize = done.u64At("blockSize") != ~0ull && done.u64At("blockSize") != 0
                                  ? done.u64At("blockSize")
                                  : 256;
        // Blocks a killed sender had sent since its last save are missing from its counters.
        u64 blocks = sent != ~0ull && total != ~0ull ? sent : 0;
        for (const Kill& k : kills)
            if (k.side == 'A' && k.sentAtKill > k.sentAfterRestart)
                blocks += k.sentAtKill - k.sentAfterRestart;
        resent = total != ~0ull && blocks > total ? (blocks - total) * blockSize : 0;
        verbose("ended " + done.stringAt("status") + " blocksSent " + std::to_string(sent) +
                " of " + std::to_string(total));
        u64 bound = 0;
        bool bounded = true;
        for (const Kill& k : kills) {
            bound += k.side == 'A' ? kCheckpointSeconds * mOpt.rate * 3 / 2 + kSlackBytes
                                   : kCheckpointSeconds * mOpt.rate + kSlackBytes;
            bounded &= k.side == 'A' || mOpt.receiverResentBound;
        }
        if (resent > bound && !bounded)
            verbose("re-sent " + std::to_string(resent) + " bytes, beyond " +
                    std::to_string(bound) + " (reported only)");
        else if (resent > bound)
            transferMisses.push_back("re-sent " + std::to_string(resent) + " bytes, bound " +
                                     std::to_string(bound));
    }
    for (const std::string& d : damagedStateFiles())
        transferMisses.push_back("state file kept aside as damaged: " + d);

    kills.erase(std::remove_if(kills.begin(), kills.end(), [](const Kill& k) { return !k.made; }),
                kills.end());
    // The transfer's misses go on its last kill's line, or a line of their own.
    if (!kills.empty())
        for (const std::string& m : transferMisses)
            kills.back().misses.push_back(m);
    u32 failures = 0;
    for (size_t i = 0; i < kills.size(); ++i) {
        const Kill& k = kills[i];
        char progress[64];
        if (k.phase == Phase::Manifest || k.totalAtKill == 0 || k.totalAtKill == ~0ull)
            std::snprintf(progress, sizeof progress, "%llu/?",
                          static_cast<unsigned long long>(k.sentAtKill));
        else
            std::snprintf(progress, sizeof progress, "%llu/%llu (%.0f%%)",
                          static_cast<unsigned long long>(k.sentAtKill),
                          static_cast<unsigned long long>(k.totalAtKill),
                          100.0 * double(k.sentAtKill) / double(k.totalAtKill));
        std::string outcome = k.misses.empty() ? "ok" : "FAIL";
        for (const std::string& m : k.misses)
            outcome += " [" + m + "]";
        failures += static_cast<u32>(k.misses.size());
        say("kill seed=" + std::to_string(mOpt.seed) + " transfer=" + std::to_string(index) +
            " id=" + id + " side=" + std::string(1, k.side) + " phase=" + phaseName(k.phase) +
            (k.late ? "(late)" : "") + " progress=" + progress + " status=" + k.statusAtKill +
            " resent=" + std::to_string(resent) +
            (kills.size() > 1 ? "(transfer, " + std::to_string(kills.size()) + " kills)" : "") +
            " outcome=" + outcome);
    }
    if (kills.empty()) {
        std::string outcome = transferMisses.empty() ? "ok" : "FAIL";
        for (const std::string& m : transferMisses)
            outcome += " [" + m + "]";
        failures += static_cast<u32>(transferMisses.size());
        say("nokill seed=" + std::to_string(mOpt.seed) + " transfer=" + std::to_string(index) +
            " id=" + id + " resent=" + std::to_string(resent) + " outcome=" + outcome);
    }
    bool sawA = false, sawB = false;
    for (const Kill& k : kills)
        (k.side == 'A' ? sawA : sawB) = true;
    if (sawA)
        mWorstResentA = std::max(mWorstResentA, resent);
    if (sawB)
        mWorstResentB = std::max(mWorstResentB, resent);
    mFailures += failures;
    if (lost && !kills.empty() && kills.back().misses.size() == 1 &&
        kills.back().misses[0].rfind("transfer lost", 0) == 0)
        return true;  // both servers run; the next transfer goes on
    if (lost) {
        // Start both sides over on their state, so that the next transfer has a chance.
        (void)mA.process.kill(SIGTERM);
        (void)mB.process.kill(SIGTERM);
        return start(mB) && start(mA) && logOn();
    }
    return true;
}

int Soak::run() {
    const auto began = std::chrono::steady_clock::now();
    qvtest::TestAccounts accounts({"alice"}, {});
    if (!accounts.available()) {
        say("killsoak: needs root to make a test account");
        return 77;
    }
    mUser = accounts.name("alice");
    mPassword = qvtest::TestAccounts::password("alice");
    char pattern[] = "/tmp/killsoak-XXXXXX";
    if (!::mkdtemp(pattern)) {
        say("killsoak: no temporary directory");
        return 1;
    }
    mDir = pattern;
    (void)::chmod(mDir.c_str(), 0755);  // the account reaches its trees
    mA.stateDir = mDir + "/a-state";
    mB.stateDir = mDir + "/b-state";
    ::mkdir(mA.stateDir.c_str(), 0700);
    ::mkdir(mB.stateDir.c_str(), 0700);
    mA.port = qvtest::freeTcpAndUdpPort();
    mB.port = qvtest::freeTcpAndUdpPort();
    while (mB.port == mA.port)
        mB.port = qvtest::freeTcpAndUdpPort();

    bool ok = mA.port != 0 && mB.port != 0 && start(mB) && start(mA) && logOn();
    if (ok) {
        const ApiReply r = mClient.call(request(
            "send.createDestination", "{\"destinationAddress\": \"127.0.0.1\", "
                                      "\"destinationPort\": " + std::to_string(mB.port) + "}"));
        mDestination = r.stringAt("destinationId");
        ok = r.success;
    }
    if (!ok) {
        say("killsoak: the servers did not come up; see " + mDir);
        return 1;
    }

    // Kills spread over the transfers at random; a transfer may get none, one or several.
    const u32 transfers = mOpt.transfers ? mOpt.transfers : std::max<u32>(mOpt.kills, 1);
    std::vector<u32> perTransfer(transfers, 0);
    if (mOpt.transfers == 0)
        std::fill(perTransfer.begin(), perTransfer.end(), mOpt.kills ? 1 : 0);
    else
        for (u32 i = 0; i < mOpt.kills; ++i)
            ++perTransfer[mRng() % transfers];
    bool going = true;
    u32 done = 0;
    for (u32 t = 0; t < transfers && going; ++t, ++done)
        going = runTransfer(t, plan(perTransfer[t]));
    if (!going) {
        ++mFailures;
        say("killsoak: the run could not go on after transfer " + std::to_string(done - 1));
    }

    (void)mA.process.kill(SIGTERM);
    (void)mB.process.kill(SIGTERM);
    char wall[32];
    std::snprintf(wall, sizeof wall, "%.1f", secondsSince(began));
    say("summary seed=" + std::to_string(mOpt.seed) + " transfers=" + std::to_string(done) +
        " kills=" + std::to_string(mKillsA + mKillsB) + " killsA=" + std::to_string(mKillsA) +
        " killsB=" + std::to_string(mKillsB) + " failures=" + std::to_string(mFailures) +
        " worstResentA=" + std::to_string(mWorstResentA) +
        " worstResentB=" + std::to_string(mWorstResentB) + " wall=" + wall + "s loadavg=\"" +
        loadAverage() + "\"");
    if (mFailures != 0 && mOpt.keep) {
        say("kept: " + mDir);
    } else {
        boost::system::error_code ec;
        fs::remove_all(mDir, ec);
    }
    return mFailures == 0 ? 0 : 1;
}

bool parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto number = [&](u64* out) {
            if (i + 1 >= argc)
                return false;
            char* end = nullptr;
            *out = std::strtoull(argv[++i], &end, 10);
            return end && *end == '\0';
        };
        u64 n = 0;
        if (a == "--keep")
            o->keep = true;
        else if (a == "--verbose")
            o->verbose = true;
        else if (a == "--seed" && number(&n))
            o->seed = n;
        else if (a == "--kills" && number(&n))
            o->kills = static_cast<u32>(n);
        else if (a == "--transfers" && number(&n))
            o->transfers = static_cast<u32>(n);
        else if (a == "--big-mib" && number(&n) && n >= 2)
            o->bigMiB = static_cast<u32>(n);
        else if (a == "--rate" && number(&n) && n >= 100000)
            o->rate = n;
        else if (a == "--exclude" && i + 1 < argc)
            o->excluded.insert(argv[++i]);
        else if (a == "--no-receiver-resent-bound")
            o->receiverResentBound = false;
        else
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: killsoak [--seed N] [--kills N] [--transfers N] [--big-mib N] "
                     "[--rate BYTES_PER_S] [--exclude SIDE:PHASE]... [--no-receiver-resent-bound] "
                     "[--keep] [--verbose]\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    Soak soak(options);
    return soak.run();
}
