#pragma once
// The name under which the local VPN server can be reached.
#include <cstdint>
#include <string>
#include <vector>

#include "link/CommandWsBase.h"

namespace vexo {

class CommandWsVPN : public CommandWsBase {
public:
    // "VPN SN;now;P(name)".
    explicit CommandWsVPN(const std::string& vpnName);
    std::vector<std::string> getArguments() override;
    bool ParseData(const std::vector<std::string>& fields, std::size_t count) override;
    std::string getMessage() const { return message_; }

private:
    std::string message_;
};

}  // namespace vexo
