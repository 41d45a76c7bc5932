// CONFIG, NETSTAT and VPNSTAT answers from the settings file and SystemManager.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "CommandTestFixture.h"
#include "admin/SystemManager.h"
#include "core/PackedText.h"
#include "app/Settings.h"
#include "link/CommandWsGetConfig.h"
#include "link/CommandWsNetStat.h"
#include "link/CommandWsVPNStat.h"
#include "platform/CommandRunner.h"
#include "platform/WindowsPath.h"
#include "support/TempDir.h"

namespace vexo {
namespace {

using test::kPackedEmpty;
using test::kT0Text;

// Reverses packString: drops the 8-character prefix, decodes base64, then inflates. The prefix
// check is an EXPECT because ASSERT works only in functions that return void.
std::string unpack(const std::string& packed) {
    EXPECT_EQ(packed.rfind("VEXOSTR_", 0), 0u) << packed;
    return decompressString(base64Decode(packed.substr(8)));
}

class StatusCommandTest : public test::CommandTest {
protected:
    // SystemManager is a singleton, so adapters left by an earlier test are cleared. The
    // directory, path root and command runner are in place before adapter() stores the first
    // configuration.
    void SetUp() override {
        CommandTest::SetUp();
        std::filesystem::create_directories(dir_.path() + "/data/network");
        platform::setWindowsPathRoot(dir_.path());
        platform::setCommandRunner(std::make_shared<platform::RecordingCommandRunner>());
        SystemManager::getInstance()->clearNetworkConfigurations();
    }
    void TearDown() override {
        SystemManager::getInstance()->clearNetworkConfigurations();
        // The root points into dir_, which is deleted along with the fixture, so it must not stay
        // set.
        platform::setWindowsPathRoot("");
        CommandTest::TearDown();
    }
    // A failed ASSERT here leaves just this helper; the calling test goes on.
    void adapter(const std::string& name, int dhcp, const std::string& dns, const std::string& ssid) {
        NetworkAdapterSettings s;
        s.name = name;
        s.dhcp = dhcp;
        s.DNS = dns;
        s.WIFISSID = ssid;
        ASSERT_TRUE(SystemManager::getInstance()->setNetworkConfiguration(s));
    }
    test::TempDir dir_;
};

TEST_F(StatusCommandTest, NetStatListsTheConfiguredAdapters) {
    const std::string head = "NETSTAT GW0001;" + kT0Text + ";";
    {
        const std::string msg = CommandWsNetStat().getMessage();
        ASSERT_EQ(msg.rfind(head, 0), 0u) << msg;
        // With no adapters the body is a pair of braces, and it is packed all the same.
        EXPECT_EQ(unpack(msg.substr(head.size())), "{}");
    }
    // This SSID value leaves the SSID key out of the adapter's entry, whereas the empty string
    // used for wwan0 keeps the key with nothing behind it.
    adapter("eth0", 1, "", "EMPTY_XXXXXXXXXX");
    // buildBody() gives the list as plain text, before packing, so it can be compared directly.
    EXPECT_EQ(CommandWsNetStat::buildBody(), "{eth0: \"IP=&DHCP=1&GW=&DNS1=&MAC=\"}");
    adapter("wlan0", 0, "10.0.0.2", "plant");
    adapter("wwan0", 1, "", "");  // an absent SSID still adds the key
    const std::string msg = CommandWsNetStat().getMessage();
    ASSERT_EQ(msg.rfind(head, 0), 0u);
    EXPECT_EQ(unpack(msg.substr(head.size())),
              "{eth0: \"IP=&DHCP=1&GW=&DNS1=&MAC=\","
              "wlan0: \"IP=&DHCP=0&GW=&DNS1=10.0.0.2&MAC=&SSID=plant\","
              "wwan0: \"IP=&DHCP=1&GW=&DNS1=&MAC=&SSID=\"}");
}

TEST_F(StatusCommandTest, VpnStatCarriesStateAndPackedName) {
    // The defaults are state 0 and an empty name, which is still packed and never a blank field.
    EXPECT_EQ(CommandWsVPNStat().getMessage(), "VPNSTAT GW0001;" + kT0Text + ";0;" + kPackedEmpty);
    EXPECT_EQ(CommandWsVPNStat(3, "vpn.example").getMessage(),
              "VPNSTAT GW0001;" + kT0Text + ";3;" + packString("vpn.example"));
}

TEST_F(StatusCommandTest, ConfigSendsTheSettingsFromXmlOnWithSecretsMasked) {
    const std::string file = dir_.file("settings.xml");
    // A byte order mark and stray text stand in front of the declaration; the answer must begin at
    // <?xml.
    std::ofstream(file) << "\xEF\xBB\xBFjunk<?xml version=\"1.0\"?>\n<settings><configuration>"
                           "<config type=\"VPN_ADMIN_PASSWORD\">pw</config></configuration></settings>\n";
    auto settings = Settings::getInstance();
    const std::string previous = settings->getPath();
    settings->setPath(file);
    const std::string msg = CommandWsGetConfig().getMessage();
    // Restored before the first ASSERT, which on failure would return and leave the Settings
    // singleton pointing at a deleted file.
    settings->setPath(previous);
    const std::string head = "CONFIG GW0001;";
    ASSERT_EQ(msg.rfind(head, 0), 0u);
    const std::string sent = unpack(msg.substr(head.size()));
    EXPECT_EQ(sent.rfind("<?xml version=\"1.0\"?>", 0), 0u) << sent;
    EXPECT_NE(sent.find("<config type=\"VPN_ADMIN_PASSWORD\">****</config>"), std::string::npos) << sent;
    // Looks for the value between its tags, so the clear password must not remain anywhere as an
    // element's content.
    EXPECT_EQ(sent.find(">pw<"), std::string::npos);
}

}  // namespace
}  // namespace vexo
