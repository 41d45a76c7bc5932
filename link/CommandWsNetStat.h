#pragma once
// The server's request for the network status, and the gateway's answer.
#include <cstdint>
#include <string>
#include <vector>

#include "link/CommandWsBase.h"

namespace vexo {

class CommandWsNetStat : public CommandWsBase {
public:
    // "NETSTAT SN;now;P({eth0: \"IP=..&DHCP=..&GW=..&DNS1=..&MAC=..[&SSID=..]\",...})".
    CommandWsNetStat();
    std::vector<std::string> getArguments() override;
    bool ParseData(const std::vector<std::string>& fields, std::size_t count) override;
    std::string getMessage() const { return message_; }
    // The body before packing, from SystemManager's adapters.
    static std::string buildBody();

private:
    std::string message_;
};

}  // namespace vexo
