// An s3rver child process on 127.0.0.1 with one bucket, for tests of the S3 client. It listens
// on a port of its own choosing; its log goes to a file in the given directory. Access key and
// secret are both "S3RVER".
#pragma once

#include <string>

#include "support/childprocess.h"

namespace qvtest {

class S3rver {
public:
    // keyFile and certFile set: TLS. ok() says whether it came up.
    S3rver(const std::string& dir, const std::string& bucket, const std::string& keyFile = "",
           const std::string& certFile = "");
    S3rver(const S3rver&) = delete;
    S3rver& operator=(const S3rver&) = delete;

    bool ok() const { return mPort != 0; }
    int port() const { return mPort; }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(mPort); }
    const std::string& logPath() const { return mLog; }
    static std::string script();
private:
    std::string mLog;
    ChildProcess mChild;
    int mPort = 0;
};

} // namespace qvtest
