#pragma once
// A device's status message, and the server's request for every device's status.
#include <cstdint>
#include <string>
#include <vector>

#include "link/CommandWsBase.h"

namespace vexo {

class CommandWsDevStat : public CommandWsBase {
public:
    // The server's request: composes nothing, takes id 27 in ParseData.
    CommandWsDevStat();
    // "DEVSTAT SN;device;now;1|0;P(text)".
    CommandWsDevStat(const std::string& deviceId, bool connected, const std::string& text);
    std::vector<std::string> getArguments() override;
    bool ParseData(const std::vector<std::string>& fields, std::size_t count) override;
    std::string getMessage() const { return message_; }

private:
    std::string message_;
};

}  // namespace vexo
