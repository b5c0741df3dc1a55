// The log writer on a file of the test's own with AUDIT lines on, for tests that check what an
// operation audits. records() stops the writer and gives the AUDIT texts without their prefix;
// the previous log configuration comes back when the object dies.
#pragma once

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "arch/log.h"
#include "arch/logwriter.h"
#include "support/testsupport.h"

namespace qvtest {

class AuditLog {
public:
    AuditLog() : mSaved(w4::sLogConfig) {
        mPath = mDir.file("audit.log");
        w4::LogConfig config = mSaved;
        config.levelMask = w4::LogLevel_Audit;
        w4::setLogConfig(config);
        w4::LogWriter::start(std::fopen(mPath.c_str(), "w"));
    }
    ~AuditLog() {
        w4::LogWriter::shutdown();
        w4::setLogConfig(mSaved);
    }
    AuditLog(const AuditLog&) = delete;
    AuditLog& operator=(const AuditLog&) = delete;

    std::vector<std::string> records() {
        w4::LogWriter::shutdown();
        std::vector<std::string> out;
        std::istringstream text(readFile(mPath));
        const std::regex prefix(R"(^.* - AUDIT: )");
        for (std::string line; std::getline(text, line);)
            out.push_back(std::regex_replace(line, prefix, ""));
        return out;
    }
    std::string raw() { return readFile(mPath); }

private:
    TempDir mDir;
    std::string mPath;
    w4::LogConfig mSaved;
};

} // namespace qvtest
