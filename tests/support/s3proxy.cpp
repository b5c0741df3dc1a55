/*
 * Runs the S3 proxy script as a Python child process and reads back what it recorded. The
 * constructor prepares the log and the optional rule file before the child starts, then takes the
 * port from the child's output. Requests come back through the log file: requests() reads it
 * afresh on each call and hands each complete line to parseRequest, while clearLog() empties it.
 */
#include "support/s3proxy.h"

#include <gtest/gtest.h>

#include <sstream>

#include "arch/jsonreader.h"
#include "support/testsupport.h"

namespace qvtest {

namespace {

std::string lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

// On false, out may be partly filled, since fields are stored as they are read.
bool parseRequest(const std::string& line, S3Proxy::Request& out)
{
    w4::JsonReader reader(true);
    try {
        if (!reader.parse(line, 0))
            return false;
        const w4::JsonNode& root = reader.root();
        if (!root.getRequired("method", out.method) || !root.getRequired("target", out.target) ||
            !root.getRequired("bodyLength", out.bodyLength) ||
            !root.getRequired("bodyMd5", out.bodyMd5) || !root.getRequired("proxied", out.proxied))
            return false;
        for (const w4::JsonNode* pair : root["headers"].items())
            out.headers.emplace_back((*pair)[0].string(), (*pair)[1].string());
        out.hasBody = root.get("body", out.body);
        const w4::JsonNode& rule = root["rule"];
        // A null rule maps to -1, which keeps it apart from a real 0.
        out.rule = rule.isNull() ? -1 : int(rule.intValue());
        const w4::JsonNode& status = root["status"];
        out.status = status.isNull() ? -1 : int(status.intValue());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

std::string S3Proxy::Request::header(const std::string& name, bool* found) const
{
    const std::string wanted = lower(name);
    for (const auto& [n, v] : headers) {
        if (lower(n) == wanted) {
            if (found)
                *found = true;
            return v;
        }
    }
    if (found)
        *found = false;
    return {};
}

std::string S3Proxy::script() { return QV_S3PROXY_PY; }

S3Proxy::S3Proxy(const std::string& dir, const std::string& upstream, const std::string& script)
    : mOutput(dir + "/s3proxy.out"), mLog(dir + "/s3proxy.log")
{
    // Creating the file first lets requests() find an empty log before anything was sent.
    writeFile(mLog, "");
    std::vector<std::string> argv = {QV_PYTHON, S3Proxy::script(), "--upstream", upstream,
                                     "--log", mLog};
    if (!script.empty()) {
        const std::string path = dir + "/s3proxy-script.json";
        writeFile(path, script);
        argv.insert(argv.end(), {"--script", path});
    }
    if (mChild.start(argv, mOutput))
        mPort = mChild.waitForPort("s3proxy listening on 127.0.0.1:", 30);
}

std::vector<S3Proxy::Request> S3Proxy::requests() const
{
    std::vector<Request> out;
    std::string text = readFile(mLog);
    // A last line without its end is still being written.
    const size_t end = text.rfind('\n');
    // For "a\nb" end is 1, so the two bytes "a\n" are kept; without a newline nothing is.
    text.resize(end == std::string::npos ? 0 : end + 1);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty())
            continue;
        Request r;
        // The check is non-fatal: a bad line still adds a Request, so entries match the non-empty
        // lines one to one.
        EXPECT_TRUE(parseRequest(line, r)) << "unreadable log line: " << line;
        out.push_back(std::move(r));
    }
    return out;
}

void S3Proxy::clearLog() const { writeFile(mLog, ""); }

} // namespace qvtest
