// Collects the lines the logging core delivers while a test runs, in place of the console.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "arch/log.h"

namespace qvtest {

class LogCapture {
public:
    explicit LogCapture(u32 mask = 0x7f) : mSaved(w4::sLogConfig) {
        w4::LogConfig config = mSaved;
        config.sink = &LogCapture::sink;
        config.sinkContext = this;
        config.logFile = nullptr;
        config.levelMask = mask;
        w4::setLogConfig(config);
    }
    ~LogCapture() { w4::setLogConfig(mSaved); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The texts of one level, without their line end.
    std::vector<std::string> texts(u32 level = w4::LogLevel_Error) const {
        std::vector<std::string> out;
        for (const auto& [l, text] : mLines) {
            if (l == level)
                out.push_back(!text.empty() && text.back() == '\n' ? text.substr(0, text.size() - 1)
                                                                   : text);
        }
        return out;
    }
    size_t size() const { return mLines.size(); }
    void clear() { mLines.clear(); }

private:
    static void sink(void* context, u32 level, const char* text) {
        static_cast<LogCapture*>(context)->mLines.emplace_back(level, text);
    }

    w4::LogConfig mSaved;
    std::vector<std::pair<u32, std::string>> mLines;
};

} // namespace qvtest
