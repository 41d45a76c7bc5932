/*
 * Collects the state of four fixed network adapters into one brace-enclosed text, which the
 * constructor packs and puts behind the serial number and time. The text is a snapshot from
 * construction.
 */
#include "link/CommandWsNetStat.h"

#include "admin/SystemManager.h"
#include "core/PackedText.h"
#include "link/CommandWsFormat.h"

namespace vexo {

std::string CommandWsNetStat::buildBody() {
    std::string body = "{";
    const auto system = SystemManager::getInstance();
    for (const char* adapter : {"eth0", "eth1", "wlan0", "wwan0"}) {
        const auto net = system->getNetworkConfiguration(adapter);
        // An adapter without a configuration is left out entirely, so the number of entries
        // varies.
        if (!net) continue;
        body += net->getName() + ": \"IP=" + net->getCurrentIpAddress() +
                "&DHCP=" + (net->isDhcp() ? "1" : "0") + "&GW=" + net->getCurrentGateway() +
                "&DNS1=" + net->getDns() + "&MAC=" + net->getMacAddress();
        // The SSID part is added only when the adapter reports something other than this exact
        // text.
        if (net->getWifiSsid() != "EMPTY_XXXXXXXXXX") body += "&SSID=" + net->getWifiSsid();
        body += "\",";
    }
    // Each entry ends in a comma, so the last comma found is the trailing one. Without entries
    // there is none and the result is "{}".
    const auto comma = body.rfind(',');
    if (comma != std::string::npos) body.erase(comma);
    return body + "}";
}

CommandWsNetStat::CommandWsNetStat() {
    message_ = "NETSTAT " + commandws::serialNumber() + ";" + commandws::now() + ";" +
               packString(buildBody());
    setCommandId(CommandWsId::NETSTAT);
}

std::vector<std::string> CommandWsNetStat::getArguments() { return {"NETSTAT"}; }

bool CommandWsNetStat::ParseData(const std::vector<std::string>&, std::size_t) {
    setCommandId(CommandWsId::NETSTAT);
    return true;
}

}  // namespace vexo
