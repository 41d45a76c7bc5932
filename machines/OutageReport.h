#pragma once
// Remembers the failures reported since the device last connected, so a dead peer that
// is retried on every pass is logged and reported once per outage, not once per try.
// Shared by the polling runtime and the event-driven devices (TCP printers).
#include <mutex>
#include <string>
#include <vector>

namespace vexo {

class OutageReport {
public:
    // True the first time `text` is seen since the last clear().
    bool first(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& t : seen_)
            if (t == text) return false;
        seen_.push_back(text);
        return true;
    }
    // True while an outage is being retried (some failure has been reported).
    bool inOutage() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return !seen_.empty();
    }
    // The link is up again: the next failure is new.
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> seen_;
};

}  // namespace vexo
