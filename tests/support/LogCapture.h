#pragma once
// Collects the log lines written while it lives (test helper).
//     vexo::test::LogCapture log;
//     ... code under test ...
//     EXPECT_TRUE(log.contains("QueueManager: connected to 001"));
#include <mutex>
#include <string>
#include <vector>

#include "core/Log.h"

namespace vexo::test {

class LogCapture {
public:
    explicit LogCapture(int reportingLevel = logDEBUG) : previousLevel_(ReportingLevel()) {
        SetReportingLevel(reportingLevel);
        setLogObserver([this](int level, const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            levels_.push_back(level);
            lines_.push_back(line);
        });
    }
    ~LogCapture() {
        setLogObserver({});
        SetReportingLevel(previousLevel_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Message part of each line (after "[time] LEVEL: "), without the line feed.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            auto pos = l.find("] ");
            auto colon = pos == std::string::npos ? std::string::npos : l.find(": ", pos);
            std::string m = colon == std::string::npos ? l : l.substr(colon + 2);
            if (!m.empty() && m.back() == '\n') m.pop_back();
            out.push_back(m);
        }
        return out;
    }
    // True when some line's message contains the text.
    bool contains(const std::string& text) const {
        for (const auto& m : messages())
            if (m.find(text) != std::string::npos) return true;
        return false;
    }
    // How many lines have exactly this message.
    int count(const std::string& message) const {
        int n = 0;
        for (const auto& m : messages()) n += m == message;
        return n;
    }
    // True when some line at `level` has exactly this message.
    bool has(int level, const std::string& message) const {
        auto msgs = messages();
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = 0; i < msgs.size() && i < levels_.size(); ++i)
            if (levels_[i] == level && msgs[i] == message) return true;
        return false;
    }
    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_.size();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
        levels_.clear();
    }

private:
    int previousLevel_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<int> levels_;
};

}  // namespace vexo::test
