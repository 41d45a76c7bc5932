/*
 * Builds the VPN name message once, at construction, with the time of that moment; parsing reads
 * no field and just sets the command id.
 */
#include "link/CommandWsVPN.h"

#include "core/PackedText.h"
#include "link/CommandWsFormat.h"

namespace vexo {

CommandWsVPN::CommandWsVPN(const std::string& vpnName) {
    message_ = "VPN " + commandws::serialNumber() + ";" + commandws::now() + ";" + packString(vpnName);
    setCommandId(CommandWsId::VPN);
}

std::vector<std::string> CommandWsVPN::getArguments() { return {"VPN"}; }

bool CommandWsVPN::ParseData(const std::vector<std::string>&, std::size_t) {
    setCommandId(CommandWsId::VPN);
    return true;
}

}  // namespace vexo
