// The recording S3 proxy (tests/tools/s3proxy.py) as a child process on 127.0.0.1, in front of
// an upstream store such as qvtest::S3rver. Clients reach it as their endpoint, or as their
// HTTP proxy; every request it saw is read back from its log.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "arch/types.h"
#include "support/childprocess.h"

namespace qvtest {

class S3Proxy {
public:
    // One logged request; see the tool for the fields.
    struct Request {
        std::string method;
        std::string target;                                       // as received
        std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
        u64 bodyLength = 0;
        std::string bodyMd5;        // hex
        bool hasBody = false;       // body holds the text (UTF-8, at most 1 MiB)
        std::string body;
        bool proxied = false;       // absolute-form target
        int rule = -1;              // the script rule used; -1: forwarded as it stood
        int status = -1;            // what the client was answered; -1: dropped

        // The first header of that name in any letter case, or "" (and *found false).
        std::string header(const std::string& name, bool* found = nullptr) const;
    };

    // upstream "host:port"; script: the script's JSON text, empty for none. ok() says whether
    // it came up.
    S3Proxy(const std::string& dir, const std::string& upstream, const std::string& script = "");
    S3Proxy(const S3Proxy&) = delete;
    S3Proxy& operator=(const S3Proxy&) = delete;

    bool ok() const { return mPort != 0; }
    int port() const { return mPort; }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(mPort); }
    // The proxy's own output (start-up errors).
    const std::string& outputPath() const { return mOutput; }
    const std::string& logPath() const { return mLog; }

    // Every request logged so far, in order. A line that does not parse fails the test.
    std::vector<Request> requests() const;
    // Forgets what was logged so far.
    void clearLog() const;

    static std::string script();

private:
    std::string mOutput;
    std::string mLog;
    ChildProcess mChild;
    int mPort = 0;
};

} // namespace qvtest
