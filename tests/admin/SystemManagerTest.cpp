/*
 * Checks how SystemManager turns adapter settings into network files and shell commands, without
 * changing the host. SetUp redirects paths to a temporary root and installs a recording runner;
 * the tests then call the manager and compare the file text or the exact command list. Both
 * replacements are process-wide, so they must be in place before the manager is used. Order
 * matters in the recorded list, since the Wi-Fi commands build one file step by step.
 */
#include "admin/SystemManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "platform/CommandRunner.h"
#include "platform/WindowsPath.h"
#include "core/Constants.h"

namespace vexo {
namespace {

using test::readFile;

// Adapter files land under a temporary root; shell commands are only recorded.
class SystemManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir.path() + "/data/network");
        platform::setWindowsPathRoot(dir.path());
        // A new recorder for each test, so commands() holds nothing from an earlier one.
        runner = std::make_shared<platform::RecordingCommandRunner>();
        platform::setCommandRunner(runner);
    }
    void TearDown() override { platform::setWindowsPathRoot(""); }

    std::string networkFile(const std::string& name) {
        return dir.path() + "/data/network/10-" + name + ".network";
    }

    test::TempDir dir;
    std::shared_ptr<platform::RecordingCommandRunner> runner;
    SystemManager sys;
};

TEST_F(SystemManagerTest, WritesTheAdapterFileForDhcpAndStaticAddresses) {
    NetworkAdapterSettings dhcp;
    dhcp.name = "eth0";
    dhcp.dhcp = 1;
    dhcp.IP = "10.0.0.5";  // ignored with DHCP on
    dhcp.WIFISSID = EMPTY_NETWORK_VALUE;
    EXPECT_TRUE(sys.setNetworkConfiguration(dhcp));
    EXPECT_EQ(readFile(networkFile("eth0")), "[Match]\r\nName=eth0\r\n[Network]\r\nDHCP=ipv4\r\n");

    NetworkAdapterSettings fixed;
    fixed.name = "eth1";
    fixed.dhcp = 0;
    fixed.IP = "192.168.1.10/24";
    fixed.GW = "0.0.0.0";  // never written
    fixed.DNS = "192.168.1.1";
    fixed.WIFISSID = EMPTY_NETWORK_VALUE;
    EXPECT_TRUE(sys.setNetworkConfiguration(fixed));
    EXPECT_EQ(readFile(networkFile("eth1")),
              "[Match]\r\nName=eth1\r\n[Network]\r\nAddress=192.168.1.10/24\r\nDNS=192.168.1.1\r\n");
    EXPECT_TRUE(runner->commands().empty());  // no Wi-Fi set-up for these
}

TEST_F(SystemManagerTest, AnAdapterNameSeenBeforeKeepsItsFirstSettings) {
    NetworkAdapterSettings a;
    a.name = "eth0";
    a.dhcp = 1;
    a.WIFISSID = EMPTY_NETWORK_VALUE;
    ASSERT_TRUE(sys.setNetworkConfiguration(a));
    NetworkAdapterSettings b = a;
    b.dhcp = 0;
    b.IP = "10.1.1.1";
    // Returns true although nothing is changed: for a known name the call succeeds and both the
    // stored settings and the file stay as first written.
    EXPECT_TRUE(sys.setNetworkConfiguration(b));
    ASSERT_TRUE(sys.getNetworkConfiguration("eth0"));
    EXPECT_TRUE(sys.getNetworkConfiguration("eth0")->isDhcp());
    EXPECT_EQ(readFile(networkFile("eth0")).find("Address"), std::string::npos);
    EXPECT_FALSE(sys.getNetworkConfiguration("eth1"));
}

TEST_F(SystemManagerTest, RefusesAdapterNamesThatWouldLeaveTheFolderOrReachTheShell) {
    for (const char* bad : {"../etc/x", "eth0/..", "a b", "eth0;reboot", "$(id)", "e'th", ""}) {
        test::LogCapture log;
        NetworkAdapterSettings s;
        s.name = bad;
        // A network name is set so that an accepted adapter would also go on to the Wi-Fi
        // commands; the empty command list below then proves the refusal came first.
        s.WIFISSID = "net";
        EXPECT_FALSE(sys.setNetworkConfiguration(s)) << bad;
        EXPECT_TRUE(log.contains("Refused network adapter name")) << bad;
        EXPECT_FALSE(sys.getNetworkConfiguration(bad));
    }
    EXPECT_TRUE(runner->commands().empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() + "/data/network"));
}

TEST_F(SystemManagerTest, WifiSetUpQuotesEveryWordAndNeverLogsThePassphrase) {
    test::LogCapture log;
    NetworkAdapterSettings w;
    w.name = "wlan0";
    w.dhcp = 1;
    // The apostrophe would end a single-quoted shell word, and "$t;reboot" in the passphrase would
    // be expanded or run as a second command if left unquoted.
    w.WIFISSID = "Plant's net";
    w.WIFIPASSWORD = "s3cr$t;reboot";
    EXPECT_TRUE(sys.setNetworkConfiguration(w));
    auto cmds = runner->commands();
    ASSERT_EQ(cmds.size(), 4u);
    const std::string conf = platform::shellQuote(dir.path() + "/data/wpa_supplicant.conf");
    // The first command writes with ">" and so empties the file, while the passphrase block is
    // added with ">>". Swapping them would lose the network entry before wpa_supplicant reads it.
    EXPECT_EQ(cmds[0], "echo update_config=1 > " + conf);
    EXPECT_EQ(cmds[2], "wpa_passphrase " + platform::shellQuote("Plant's net") + " " +
                           platform::shellQuote("s3cr$t;reboot") + " >> " + conf);
    EXPECT_EQ(cmds[3], "wpa_supplicant -B -i 'wlan0' -c " + conf + " -D wext");
    // The runner has to receive the real passphrase, so it is masked only in the log.
    EXPECT_FALSE(log.contains("s3cr$t"));
    EXPECT_TRUE(log.contains("****"));
    EXPECT_TRUE(sys.hasWifiAdapter());
}

TEST_F(SystemManagerTest, OnlineFlagAndSystemCommandsGoThroughTheRunner) {
    EXPECT_FALSE(sys.isOnline());
    sys.setOnline(true);  // no SYSTEM block: only the flag
    EXPECT_TRUE(sys.isOnline());
    sys.setOnline(false);
    EXPECT_FALSE(sys.isOnline());
    EXPECT_TRUE(sys.hasNetworkLink());

    sys.restartSystem();
    sys.shutdownSystem();
    // Exact equality also shows that switching the online flag above ran no command.
    EXPECT_EQ(runner->commands(), (std::vector<std::string>{"shutdown -r now", "shutdown -h now"}));
    EXPECT_EQ(sys.getProcessID("vpnserver"), 0);  // nothing scripted: empty output
}

}  // namespace
}  // namespace vexo
