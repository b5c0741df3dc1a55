// vq::TriggerManager: runs the administrator's trigger scripts for server events.
//
// A trigger is a shell script in the trigger directory named after the trigger plus ".sh". When
// an event happens a producer builds a vq::TriggerRequest and posts it; the manager's one thread,
// "triggers", runs the requests strictly one after another, each as
// `/bin/sh <directory>/<name>.sh <arguments...>` (an argument vector, never a shell-parsed
// line), feeding the request's text to the script's standard input and waiting for it to end.
// The script's standard output and error are the server's own; its exit code is ignored.
//
// A trigger name that holds '/' or a NUL byte is never run: names are partly built from text
// that clients send, and such a name could reach a script outside the trigger directory.
//
// Ownership and threads: the server command creates the singleton (sManager), starts it, stops
// it and deletes it on the main thread. post() and isRunning() may be called from any thread;
// the request passes to the manager with post(). Only the "triggers" thread starts children.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "arch/messagequeue.h"
#include "arch/thread.h"
#include "arch/types.h"

namespace vq {

// One run of one trigger script.
struct TriggerRequest {
    std::string name;                    // trigger name; the script is <directory>/<name>.sh
    std::vector<std::string> arguments;  // passed to the script unchanged, in order
    std::string stdinText;               // written to the script's standard input; empty: none

    // Appends three arguments in order.
    static void addArguments(TriggerRequest* request, const std::string& a, const std::string& b,
                             const std::string& c);
};

// A new request with that name, no arguments and no standard input; the caller owns it until it
// posts it.
TriggerRequest* makeTriggerRequest(const std::string& name);

enum TriggerState : u32 {
    TriggerState_Stopped = 0,
    TriggerState_Idle = 1,     // created, not started
    TriggerState_Running = 2,
};

class TriggerManager {
public:
    // The process-wide manager; null outside the server's run.
    static TriggerManager* sManager;
    // The singleton; a missing one is a fatal check ("NULL != sManager").
    static TriggerManager& instance();

    // True when `name` may name a script: it holds no '/' and no NUL byte.
    static bool isValidTriggerName(const std::string& name);

    TriggerManager() = default;
    // Stops the manager first (see stop).
    ~TriggerManager();
    TriggerManager(const TriggerManager&) = delete;
    TriggerManager& operator=(const TriggerManager&) = delete;

    // Starts the "triggers" thread on `directory`. False when already started, not Idle, or
    // `directory` is empty, and false (logged) when the thread cannot be created.
    [[nodiscard]] bool start(const boost::filesystem::path& directory, bool triggerOnApi,
                             bool triggerLog);
    // Hands the sentinel to the thread, joins it and destroys every request still queued,
    // unrun. The script being run is waited for to its end. False when never started; true again
    // on a later call.
    [[nodiscard]] bool stop();
    // Takes ownership of `request` and queues it when the manager is running; otherwise
    // destroys it unrun. A null request is ignored.
    void post(TriggerRequest* request);

    // Started and Running: what producers test before building a request.
    bool isRunning() const {
        return mStarted.load(std::memory_order_acquire) &&
               mState.load(std::memory_order_acquire) == TriggerState_Running;
    }
    bool triggerOnApi() const { return mTriggerOnApi.load(std::memory_order_relaxed); }
    bool triggerLog() const { return mTriggerLog.load(std::memory_order_relaxed); }
    bool started() const { return mStarted.load(std::memory_order_acquire); }
    u32 state() const { return mState.load(std::memory_order_acquire); }

private:
    // The "triggers" thread's body, with its own copy of the directory.
    int run(const std::string& directory);
    static void runOne(const std::string& directory, const TriggerRequest& request);

    std::atomic<bool> mTriggerOnApi{false};
    std::atomic<bool> mTriggerLog{false};
    std::atomic<bool> mStarted{false};
    std::atomic<u32> mState{TriggerState_Idle};
    // A null entry is the stop sentinel; entries left at the queue's death are freed with it.
    w4::MessageQueue<std::unique_ptr<TriggerRequest>> mQueue;
    w4::Thread mThread;
};

} // namespace vq
