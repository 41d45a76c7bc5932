#pragma once
// The server's request for the VPN status, and the gateway's answer.
#include <cstdint>
#include <string>
#include <vector>

#include "link/CommandWsBase.h"

namespace vexo {

class CommandWsVPNStat : public CommandWsBase {
public:
    // "VPNSTAT SN;now;state;P(name)" from SystemManager.
    CommandWsVPNStat();
    CommandWsVPNStat(int state, const std::string& vpnName);
    std::vector<std::string> getArguments() override;
    bool ParseData(const std::vector<std::string>& fields, std::size_t count) override;
    std::string getMessage() const { return message_; }

private:
    void compose(int state, const std::string& vpnName);
    std::string message_;
};

}  // namespace vexo
