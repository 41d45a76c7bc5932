#pragma once
// The start message, sent directly once per process after the first accepted AUTH.
#include <cstdint>
#include <string>
#include <vector>

#include "link/CommandWsBase.h"

namespace vexo {

class CommandWsStart : public CommandWsBase {
public:
    // "START SN;now;lastTime" with the queue time kept by AppManager.
    CommandWsStart();
    // The same with the given insertion time of the newest queued message.
    explicit CommandWsStart(const std::string& lastMessageTime);
    std::vector<std::string> getArguments() override;
    bool ParseData(const std::vector<std::string>& fields, std::size_t count) override;
    std::string getMessage() const { return message_; }

private:
    std::string message_;
};

}  // namespace vexo
