// The S3 manager: the user agent it gives new clients, the one start of the "S3 comm" pool,
// the client purge posted on that pool, and what its destruction leaves to held handles.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <sstream>

#include "arch/alarm.h"
#include "arch/log.h"
#include "server/cloud/clientcache.h"
#include "server/cloud/s3manager.h"
#include "tests/support/logcapture.h"
#include "tests/support/s3rver.h"
#include "tests/support/testsupport.h"

namespace {

using namespace vq;

// Threads of this process with that name.
int threadsNamed(const std::string& name)
{
    int n = 0;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::string comm = qvtest::readFile(std::string("/proc/self/task/") + e->d_name + "/comm");
        n += comm == name + "\n";
    }
    closedir(dir);
    return n;
}

S3Settings settingsFor(const std::string& endpoint, const std::string& tag)
{
    S3Settings s;
    s.scheme = "http";
    s.endpointOverride = endpoint;
    s.useVirtualAdressing = false;
    s.accessKeyId = "S3RVER";
    s.secretKey = "S3RVER";
    s.region = "us-east-1";
    s.sessionToken = tag;  // s3rver ignores it; it keeps each test's client its own
    return s;
}

TEST(S3Manager, ConstructionSetsTheUserAgentAndNothingRuns) {
    S3Manager manager;
    EXPECT_EQ(s3::ClientCache::userAgent(), std::string("Quorvelle/2.9.3 ") + curl_version());
    EXPECT_EQ(s3::ClientCache::get(settingsFor("a:1", "agent"))->configuration().userAgent,
              s3::ClientCache::userAgent());
    EXPECT_EQ(manager.connectionCount(), 1u);
    EXPECT_EQ(manager.downloadChunkCount(), 10u);
    EXPECT_EQ(manager.purgeAlarmId(), w4::INVALID_ALARM_ID);
    EXPECT_FALSE(manager.requestProcessor().isStarted());
}

TEST(S3Manager, StartingTwiceStartsOnePool) {
    qvtest::LogCapture log(w4::LogLevel_DebugInfo, qvtest::LogCapture::Add);
    S3Manager manager;
    w4::ScopedLogContext callerContext(std::string("[caller]"));
    for (int i = 0; i < 2; ++i) {
        const StreamStatus status = manager.startThreadPool();
        EXPECT_EQ(status.code, 0u) << status.text();
    }
    EXPECT_EQ(log.count("S3 thread pool has 1 threads running "), 1) << log.text();
    EXPECT_STREQ(w4::threadLogContext(), "[caller]");

    // The worker took the pool's log context; once it has run a body it has named itself.
    auto data = RequestData<std::string>::create();
    ASSERT_TRUE(submitRequest(manager.requestProcessor(), data, [&data] {
        data->value = w4::threadLogContext() ? w4::threadLogContext() : "";
        return RequestHandlerResult();
    }));
    ASSERT_TRUE(qvtest::eventually([&] { return data->isFinished(); }));
    EXPECT_EQ(data->value, "[S3 Request Processor]");
    EXPECT_EQ(threadsNamed("S3 comm"), 1);
}

#if !defined(__SANITIZE_ADDRESS__)
// In a child whose address space is too small for a thread's stack; ASan's shadow memory
// needs more than any such limit. The child is a fresh run of this test alone: a forked one
// would find the stacks of earlier tests' threads cached and start its thread in one of them.
TEST(S3Manager, PoolThatCannotStartIsReportedAndTriedAgain) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            S3Manager manager;
            long pages = 0;
            std::istringstream(qvtest::readFile("/proc/self/statm")) >> pages;
            rlimit limit{};
            getrlimit(RLIMIT_AS, &limit);
            const rlim_t unlimited = limit.rlim_cur;
            limit.rlim_cur = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (1u << 20);
            setrlimit(RLIMIT_AS, &limit);
            const StreamStatus failed = manager.startThreadPool();
            limit.rlim_cur = unlimited;
            setrlimit(RLIMIT_AS, &limit);
            const StreamStatus again = manager.startThreadPool();
            const bool ok = failed.code == 9 &&
                            failed.text() == "Failed to start cloud thread pool" && again.ok() &&
                            manager.requestProcessor().isStarted();
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
#endif

TEST(S3Manager, PurgeRunsOnThePoolOnly) {
    S3Manager manager;
    std::weak_ptr<const s3::Client> weak;
    {
        const s3::ClientHandle h = s3::ClientCache::get(settingsFor("b:2", "purge"));
        weak = h.client;
    }
    ASSERT_GE(s3::ClientCache::purgeCandidateCount(), 1u);
    // Refused while the pool does not run: the candidate waits.
    manager.purgeClientsAlarm();
    EXPECT_FALSE(weak.expired());
    EXPECT_GE(s3::ClientCache::purgeCandidateCount(), 1u);

    ASSERT_TRUE(manager.startThreadPool().ok());
    manager.purgeClientsAlarm();
    EXPECT_TRUE(qvtest::eventually([&] { return weak.expired(); }));
    EXPECT_EQ(s3::ClientCache::purgeCandidateCount(), 0u);
}

TEST(S3Manager, DestructionCancelsThePurgeAlarm) {
    ASSERT_TRUE(w4::AlarmManager::initialize());
    u32 id = w4::INVALID_ALARM_ID;
    {
        S3Manager manager;
        manager.schedulePurgeAlarm();
        id = manager.purgeAlarmId();
        EXPECT_NE(id, w4::INVALID_ALARM_ID);
    }
    EXPECT_FALSE(w4::AlarmManager::cancel(id));  // already gone
    w4::AlarmManager::destroyForTest();
}

TEST(S3Manager, AHandleHeldAcrossDestructionKeepsItsClient) {
    qvtest::TempDir dir;
    qvtest::S3rver store(dir.path(), "qvtest");
    ASSERT_TRUE(store.ok()) << qvtest::readFile(store.logPath());
    qvtest::PrintFileOnFailure printLog(store.logPath());

    s3::ClientHandle handle;
    {
        S3Manager manager;
        ASSERT_TRUE(manager.startThreadPool().ok());
        handle = s3::ClientCache::get(settingsFor(store.endpoint(), "held"));
    }
    EXPECT_EQ(s3::ClientCache::clientCount(), 0u);

    const std::string data = "still usable";
    std::istringstream body(data);
    const auto put = handle->putObject({"qvtest", "after", {&body, data.size()}, ""});
    ASSERT_TRUE(put.isSuccess()) << s3::awsErrorText(put.error());
    const auto got = handle->getObject({"qvtest", "after", std::nullopt, {}});
    ASSERT_TRUE(got.isSuccess()) << s3::awsErrorText(got.error());
    EXPECT_EQ(got.result().body, data);

    const std::weak_ptr<const s3::Client> weak = handle.client;
    handle = s3::ClientHandle();
    EXPECT_TRUE(weak.expired());
}

} // namespace
