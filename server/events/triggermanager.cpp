#include "server/events/triggermanager.h"

#include <cstdio>
#include <list>

#include "arch/log.h"
#include "arch/process.h"

namespace vq {

namespace {

constexpr const char* kShell = "/bin/sh";
constexpr const char* kScriptSuffix = ".sh";

// The name as it may stand in a log line: control bytes (a client may have sent them) become '?'.
std::string printableName(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name)
        out.push_back((static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c);
    return out;
}

} // namespace

TriggerManager* TriggerManager::sManager = nullptr;

void TriggerRequest::addArguments(TriggerRequest* request, const std::string& a,
                                  const std::string& b, const std::string& c) {
    request->arguments.push_back(a);
    request->arguments.push_back(b);
    request->arguments.push_back(c);
}

TriggerRequest* makeTriggerRequest(const std::string& name) {
    auto* request = new TriggerRequest();
    request->name = name;
    return request;
}

TriggerManager& TriggerManager::instance() {
    QV_CHECK_FATAL(NULL != sManager);
    return *sManager;
}

bool TriggerManager::isValidTriggerName(const std::string& name) {
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// False only when never started, which is what the destructor wants anyway.
TriggerManager::~TriggerManager() { (void)stop(); }

bool TriggerManager::start(const boost::filesystem::path& directory, bool triggerOnApi,
                           bool triggerLog) {
    if (mStarted.load() || mState.load() != TriggerState_Idle || directory.empty())
        return false;
    mTriggerOnApi.store(triggerOnApi);
    mTriggerLog.store(triggerLog);

    const std::string dir = directory.string();
    if (!mThread.start([this, dir]() { return run(dir); }, "triggers")) {
        QV_LOG_ERROR("Failed to create trigger manager thread.");
        return false;
    }
    mStarted.store(true, std::memory_order_release);
    mState.store(TriggerState_Running, std::memory_order_release);
    QV_LOG_INFO("Trigger manager running on directory %s", dir.c_str());
    return true;
}

bool TriggerManager::stop() {
    if (!mStarted.load())
        return false;
    u32 expected = TriggerState_Running;
    if (mState.compare_exchange_strong(expected, TriggerState_Stopped)) {
        mQueue.push(std::unique_ptr<TriggerRequest>());
    } else if (expected == TriggerState_Idle) {
        return false;
    }
    if (mThread.isValid() && !mThread.join())
        return false;  // asked on the "triggers" thread itself, which keeps running

    std::list<std::unique_ptr<TriggerRequest>> left;
    mQueue.tryTakeAll(left);  // destroyed unrun when `left` goes
    return true;
}

void TriggerManager::post(TriggerRequest* request) {
    std::unique_ptr<TriggerRequest> owned(request);
    if (!owned || !isRunning())
        return;
    mQueue.push(std::move(owned));
}

int TriggerManager::run(const std::string& directory) {
    for (;;) {
        std::list<std::unique_ptr<TriggerRequest>> batch;
        mQueue.waitAndTakeAll(batch);
        for (const auto& request : batch) {
            if (!request) {
                // What follows the sentinel in this batch is freed with `batch`, unrun.
                mState.store(TriggerState_Stopped, std::memory_order_release);
                return 0;
            }
            runOne(directory, *request);
        }
    }
}

void TriggerManager::runOne(const std::string& directory, const TriggerRequest& request) {
    // Checked here rather than in post() so that no route onto the queue can bypass it.
    if (!isValidTriggerName(request.name)) {
        QV_LOG_WARNING("Trigger '%s' not run: its name holds '/' or a NUL byte.",
                       printableName(request.name).c_str());
        return;
    }

    const std::string script = (boost::filesystem::path(directory) /
                                (request.name + kScriptSuffix)).string();
    std::vector<std::string> arguments;
    arguments.reserve(request.arguments.size() + 1);
    arguments.push_back(script);
    arguments.insert(arguments.end(), request.arguments.begin(), request.arguments.end());

    w4::Process child;
    // A child that cannot be started is dropped without a word, like a missing or failing
    // script (the shell reports those on the server's standard error).
    if (!child.start(kShell, arguments, w4::StdStream_Input))
        return;

    if (!request.stdinText.empty()) {
        if (FILE* in = child.stdioStream(0)) {
            // A script that ends without reading makes this fail (EPIPE); nothing is lost.
            std::fwrite(request.stdinText.data(), 1, request.stdinText.size(), in);
            std::fflush(in);
        }
    }
    child.closeStdio(0);  // the script sees the end of its input

    // A child that cannot be killed is still collected by close(), which waits for it.
    if (child.wait(-1) != w4::Process::Wait_Ended)
        (void)child.terminate();
    child.close();  // waits for the child and records its exit code, which is not used
}

} // namespace vq
