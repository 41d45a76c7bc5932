// VPN server control of SystemManager: the commands it runs and the states it moves through.
#include <gtest/gtest.h>

#include <memory>

#include "admin/SystemManager.h"
#include "core/ConfigManager.h"
#include "platform/CommandRunner.h"

using namespace vexo;

namespace {

bool ran(const platform::RecordingCommandRunner& runner, const std::string& command) {
    for (const auto& c : runner.commands())
        if (c == command) return true;
    return false;
}

}  // namespace

TEST(SystemManagerVpn, StartAndStopActOnlyInTheirStates) {
    auto runner = std::make_shared<platform::RecordingCommandRunner>();
    platform::setCommandRunner(runner);
    {
        SystemManager sys;
        sys.stopVpn();  // state 0: nothing to stop
        EXPECT_EQ(sys.getVpnState(), 0);

        sys.startVpn();
        EXPECT_EQ(sys.getVpnState(), 1);
        sys.startVpn();  // already requested: no second start
        sys.stopVpn();   // state 1: not stoppable yet
        EXPECT_EQ(sys.getVpnState(), 1);

        sys.setVpnState(3);
        sys.stopVpn();
        EXPECT_EQ(sys.getVpnState(), 4);
    }  // the manager's end joins its threads (the stop thread sees no process at once)
    int starts = 0;
    for (const auto& c : runner->commands()) starts += c == "vpnserver start";
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(ran(*runner, "vpnserver stop"));
    platform::setCommandRunner(nullptr);
}

TEST(SystemManagerVpn, NameQueryQuotesThePassword) {
    auto runner = std::make_shared<platform::RecordingCommandRunner>();
    platform::setCommandRunner(runner);
    ConfigManager::getInstance()->setVpnAdminPassword("pa ss'; reboot");
    const std::string command =
        "vpncmd /server localhost '/password:pa ss'\\''; reboot' /adminhub:VPN "
        "/cmd:VpnAzureGetStatus | grep 'VPN Azure Service' | awk -F'|' '{print $2}'";
    runner->setResult(command, {0, "gw-1234.vpnazure.net"});
    SystemManager sys;
    EXPECT_EQ(sys.queryVpnName(), "gw-1234.vpnazure.net");
    EXPECT_EQ(sys.getVpnName(), "gw-1234.vpnazure.net");
    EXPECT_TRUE(ran(*runner, command));
    ConfigManager::getInstance()->setVpnAdminPassword("");
    platform::setCommandRunner(nullptr);
}
