// Collects the lines the logging core delivers, from every thread, in place of the console
// while a test runs, and puts the previous configuration back afterwards.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "arch/log.h"

namespace qvtest {

class LogCapture {
public:
    // Replace: exactly `levels` pass the call sites' mask test. Add: `levels` are added to the
    // mask in force, so the code under test logs as it otherwise would.
    enum MaskMode { Replace, Add };

    explicit LogCapture(u32 levels = 0x7f, MaskMode mode = Replace) : mSaved(w4::sLogConfig) {
        w4::LogConfig config = mSaved;
        config.sink = &LogCapture::sink;
        config.sinkContext = this;
        config.logFile = nullptr;
        config.levelMask = mode == Add ? (mSaved.levelMask | levels) : levels;
        w4::setLogConfig(config);
    }
    ~LogCapture() { w4::setLogConfig(mSaved); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every line with its level, in the order delivered.
    std::vector<std::pair<u32, std::string>> lines() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }
    // The texts of one level, without their line end.
    std::vector<std::string> texts(u32 level = w4::LogLevel_Error) const {
        std::vector<std::string> out;
        for (const auto& [l, text] : lines()) {
            if (l == level)
                out.push_back(withoutLineEnd(text));
        }
        return out;
    }
    // Every text whatever its level, without its line end.
    std::vector<std::string> allTexts() const {
        std::vector<std::string> out;
        for (const auto& line : lines())
            out.push_back(withoutLineEnd(line.second));
        return out;
    }
    // Every text, one after the other.
    std::string text() const {
        std::string out;
        for (const auto& line : lines())
            out += line.second;
        return out;
    }
    bool contains(const std::string& needle) const {
        return text().find(needle) != std::string::npos;
    }
    // The number of lines holding `needle`.
    int count(const std::string& needle) const {
        int n = 0;
        for (const auto& line : lines())
            n += line.second.find(needle) != std::string::npos;
        return n;
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines.size();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.clear();
    }

private:
    static std::string withoutLineEnd(const std::string& text) {
        return !text.empty() && text.back() == '\n' ? text.substr(0, text.size() - 1) : text;
    }
    static void sink(void* context, u32 level, const char* text) {
        auto* self = static_cast<LogCapture*>(context);
        std::lock_guard<std::mutex> lock(self->mMutex);
        self->mLines.emplace_back(level, text ? text : "");
    }

    w4::LogConfig mSaved;
    mutable std::mutex mMutex;
    std::vector<std::pair<u32, std::string>> mLines;
};

} // namespace qvtest
