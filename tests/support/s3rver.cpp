/*
 * Starts s3rver under node with its data in a subdirectory of dir, then takes the port from its
 * log. If the child does not start, mPort stays 0.
 */
#include "support/s3rver.h"

#include <filesystem>
#include <vector>

namespace qvtest {

std::string S3rver::script() { return QV_S3RVER_JS; }

S3rver::S3rver(const std::string& dir, const std::string& bucket, const std::string& keyFile,
               const std::string& certFile)
    : mLog(dir + "/s3rver.log")
{
    const std::string data = dir + "/s3rver-data";
    std::filesystem::create_directories(data);
    // Port 0 lets the system pick a free one, so servers running side by side do not collide.
    std::vector<std::string> argv = {"/usr/bin/env", "node", script(), "-d", data, "-a", "127.0.0.1",
                                     "-p", "0", "--configure-bucket", bucket};
    // keyFile alone switches TLS on, so certFile must come with it.
    if (!keyFile.empty())
        argv.insert(argv.end(), {"--key", keyFile, "--cert", certFile});
    // s3rver's continuation tokens use a cipher that OpenSSL 3 keeps in its legacy provider.
    if (mChild.start(argv, mLog, {"NODE_OPTIONS=--openssl-legacy-provider"}))
        mPort = mChild.waitForPort("S3rver listening on 127.0.0.1:", 60);
}

} // namespace qvtest
