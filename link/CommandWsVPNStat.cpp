/*
 * Composes the VPN status text once, at construction, so it keeps the state and time of that
 * moment. Both constructors go through compose(), which also sets the command id, while parsing
 * reads no field.
 */
#include "link/CommandWsVPNStat.h"

#include "admin/SystemManager.h"
#include "core/PackedText.h"
#include "link/CommandWsFormat.h"

namespace vexo {

CommandWsVPNStat::CommandWsVPNStat() {
    const auto system = SystemManager::getInstance();
    compose(system->getVpnState(), system->getVpnName());
}

// Takes state and name from the caller instead of from SystemManager.
CommandWsVPNStat::CommandWsVPNStat(int state, const std::string& vpnName) { compose(state, vpnName); }

void CommandWsVPNStat::compose(int state, const std::string& vpnName) {
    message_ = "VPNSTAT " + commandws::serialNumber() + ";" + commandws::now() + ";" +
               std::to_string(state) + ";" + packString(vpnName);
    setCommandId(CommandWsId::VPNSTAT);
}

std::vector<std::string> CommandWsVPNStat::getArguments() { return {"VPNSTAT"}; }

bool CommandWsVPNStat::ParseData(const std::vector<std::string>&, std::size_t) {
    setCommandId(CommandWsId::VPNSTAT);
    return true;
}

}  // namespace vexo
