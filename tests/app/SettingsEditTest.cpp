// The typed store and the editors that change single entries of settings.xml.
#include <pugixml.hpp>

#include <cstdlib>

#include "SettingsTestSupport.h"
#include "admin/SystemManager.h"

namespace vexo {
namespace {

using test::LogCapture;

// The tests start from edit.xml as the settings file, change it through the editors of the
// settings object and mostly parse the file again afterwards, so the checks look at what reached
// the disk. A fixture is put in place after the base set-up has run, and a test that needs other
// content overwrites it.
class SettingsEditTest : public test::SettingsTestBase {
protected:
    void SetUp() override {
        SettingsTestBase::SetUp();
        useFixture("edit.xml");
    }
    // A failed parse marks the test as failed but does not end it. The caller still gets a
    // document, and pugixml answers lookups on missing nodes with null nodes and empty text, so
    // later checks fail without crashing.
    pugi::xml_document reread() {
        pugi::xml_document doc;
        EXPECT_TRUE(doc.load_file(path().c_str()));
        return doc;
    }
    // Nothing but settings.xml and the adapter folder may be left in the directory.
    void expectNoStrayFiles() {
        // Only the top level is listed, so a temporary or backup file left by an editor fails here
        // under its own name, while the content of the data folder is not looked at.
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
            const std::string name = e.path().filename().string();
            EXPECT_TRUE(name == "settings.xml" || name == "data") << name;
        }
    }
};

TEST_F(SettingsEditTest, StoreReportsAnUnsetNameOnceAndSavesAllButDebugFlags) {
    LogCapture log;
    EXPECT_EQ(settings->getValue<int>("x"), 0);
    EXPECT_EQ(settings->getValue<int>("x"), 0);
    EXPECT_EQ(log.size(), 1u);
    EXPECT_TRUE(log.has(logERROR, "Tried to use unset setting x!"));
    settings->setValue("Debug", true);
    // The type is part of an entry's identity: this text does not replace the bool of the same
    // name, and both are read back below.
    settings->setValue("Debug", std::string("text"));
    settings->setValue("speed", 2.5f);
    EXPECT_EQ(settings->getValue<std::string>("Debug"), "text");
    EXPECT_TRUE(settings->getValue<bool>("Debug"));

    ::setenv("HOME", dir.path().c_str(), 1);
    // The skip leaves the test before save() runs, so nothing is written when the store path does
    // not lie under the test directory.
    if (Settings::storePath() != dir.path() + "/tmp/settings.cfg") GTEST_SKIP() << "home directory cached";
    settings->save();
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(Settings::storePath().c_str()));
    // The filter looks at type and name together: the bool Debug is left out of the file while the
    // string Debug is written.
    EXPECT_FALSE(doc.find_child_by_attribute("bool", "name", "Debug"));
    EXPECT_TRUE(doc.find_child_by_attribute("string", "name", "Debug"));
    EXPECT_STREQ(doc.find_child_by_attribute("float", "name", "speed").attribute("value").value(), "2.5");
    // Nobody set x. Reading it as int left an entry with 0 in the store, which fits the single
    // error line for two reads.
    EXPECT_STREQ(doc.find_child_by_attribute("int", "name", "x").attribute("value").value(), "0");
}

TEST_F(SettingsEditTest, ListingsAndLookups) {
    std::vector<std::string> out;
    // These calls return true for failure and false for success, and the editors below follow the
    // same convention. An unknown block is a failure, not an empty list.
    EXPECT_FALSE(settings->listDataEntries("B1", out));
    EXPECT_EQ(out, (std::vector<std::string>{"WORD&A&first", "BOOL&B&first"}));
    out.clear();
    EXPECT_TRUE(settings->listDataEntries("nope", out));
    EXPECT_FALSE(settings->listDataBlocks(out));
    EXPECT_EQ(out, (std::vector<std::string>{"B1&020", "B2&030"}));
    out.clear();
    EXPECT_FALSE(settings->listDevices(out));
    // Fields are joined with an ampersand, but the second device has its type alone and no
    // separators, so code that splits these lines must accept a single field.
    EXPECT_EQ(out, (std::vector<std::string>{"GenericDevice&demo&gen", "ModBusDevice"}));
    EXPECT_EQ(settings->findConfigText("/settings/configuration/config", "MAX_QUEUE"), "10");
    // The key is a value, not part of the query.
    EXPECT_EQ(settings->findConfigText("/settings/configuration/config", "x' or '1'='1"), "");
}

TEST_F(SettingsEditTest, EditorsRewriteTheFileInPlaceWithTwoBlanks) {
    // The edits build on one another in a single file, so their order matters: B3 is added,
    // refused as a duplicate, removed, and then missing for the second removal.
    EXPECT_FALSE(settings->addDataEntry("B1", "DWORD", "C", "c-text"));
    EXPECT_TRUE(settings->addDataEntry("B1", "DWORD", "C", "again"));  // already there
    EXPECT_TRUE(settings->addDataEntry("B9", "DWORD", "C", ""));        // no such block
    EXPECT_FALSE(settings->updateDataEntry("B1", "A", "A2", "INT", ""));
    EXPECT_FALSE(settings->addDataBlockEntry("B3", "020", ""));
    EXPECT_TRUE(settings->addDataBlockEntry("B3", "020", ""));
    EXPECT_FALSE(settings->updateDataBlockEntry("B2", "", "031", "note"));
    EXPECT_FALSE(settings->removeDataEntry("B1", "B"));
    EXPECT_FALSE(settings->removeDataBlockEntry("B3"));
    EXPECT_TRUE(settings->removeDataBlockEntry("B3"));

    const std::string text = test::readFileText(path());
    // A line break and exactly two blanks before a child of the root prove the indentation, which
    // parsing the file again would not show.
    EXPECT_NE(text.find("\n  <system>"), std::string::npos);
    auto doc = reread();
    auto b1 = doc.child("settings").child("memory").find_child_by_attribute("datablock", "name", "B1");
    ASSERT_TRUE(b1);
    EXPECT_TRUE(b1.find_child_by_attribute("data", "name", "A2"));
    EXPECT_STREQ(b1.find_child_by_attribute("data", "name", "A2").attribute("type").value(), "INT");
    EXPECT_FALSE(b1.find_child_by_attribute("data", "name", "B"));
    EXPECT_STREQ(b1.find_child_by_attribute("data", "name", "C").child_value(), "c-text");
    auto b2 = doc.child("settings").child("memory").find_child_by_attribute("datablock", "name", "B2");
    // B2 is still found under its old name, so the empty new name in the update meant "keep it",
    // while device and text were replaced.
    EXPECT_STREQ(b2.attribute("device").value(), "031");
    EXPECT_STREQ(b2.child_value(), "note");
    EXPECT_FALSE(doc.child("settings").child("memory").find_child_by_attribute("datablock", "name", "B3"));
    expectNoStrayFiles();
}

TEST_F(SettingsEditTest, EditorsReportFileErrors) {
    test::writeFileText(path(), "<settings>");
    LogCapture log;
    EXPECT_TRUE(settings->addDataBlockEntry("B", "1", ""));
    EXPECT_TRUE(log.has(logERROR, "Could not parse Settings file!  Start-end tags mismatch"));
    EXPECT_TRUE(settings->removeDataEntry("B", "A"));
    // The removing editor writes one blank after the exclamation mark and the adding editor above
    // writes two, so the two expected texts cannot be swapped.
    EXPECT_TRUE(log.has(logERROR, "Could not parse Settings file! Start-end tags mismatch"));
    std::filesystem::remove(path());
    EXPECT_TRUE(settings->removeDataBlockEntry("B"));
    EXPECT_TRUE(log.has(logERROR, "Could not find Settings file in path: " + path()));
    // An editor that finds no file must fail without creating one.
    EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(SettingsEditTest, NetworkAdapterUpdateNeverLogsThePasswordAndReappliesTheSection) {
    LogCapture log;
    // True comes back here and also for the refused name further down, so the log and the file
    // tell the two outcomes apart, not the return value.
    EXPECT_TRUE(settings->updateNetworkAdapter("eth0", "False", "10.0.0.2", "", "", "EMPTY_XXXXXXXXXX",
                                               "new-secret"));
    EXPECT_TRUE(log.has(logDEBUG, "SETTING NETWORK SETTINGS - IP - 10.0.0.2"));
    EXPECT_TRUE(log.has(logDEBUG, "SETTING NETWORK SETTINGS - WIFIPASSWORD - ****"));
    EXPECT_FALSE(log.contains("secret"));
    auto doc = reread();
    auto net = doc.child("settings").child("system").child("network");
    // Masking concerns the log only; the file keeps the password as it was given.
    EXPECT_STREQ(net.find_child_by_attribute("config", "type", "WIFIPASSWORD").child_value(), "new-secret");
    // No load() is called in between, so these values can only be there because the update itself
    // applied the network section again.
    auto eth0 = SystemManager::getInstance()->getNetworkConfiguration("eth0");
    ASSERT_TRUE(eth0);
    EXPECT_FALSE(eth0->isDhcp());
    EXPECT_EQ(eth0->getAddress(), "10.0.0.2");

    EXPECT_TRUE(settings->updateNetworkAdapter("../x", "", "", "", "", "", ""));
    EXPECT_TRUE(log.has(logERROR, "Refused network adapter name: \"../x\""));
    expectNoStrayFiles();
}

TEST_F(SettingsEditTest, DevicesNodeIsReadAndABrokenReplacementIsRefused) {
    const std::string devices = settings->GetDevicesNode();
    // Searching backwards from position 0 can match only at the very start, so this is a "starts
    // with" check.
    EXPECT_EQ(devices.rfind("<?xml", 0), 0u);
    EXPECT_NE(devices.find("<devices>"), std::string::npos);
    EXPECT_NE(devices.find("ModBusDevice"), std::string::npos);

    LogCapture log;
    // The call's result is not looked at, so the refusal is read from the log: the parse error is
    // present and the line announcing the new configuration is absent.
    settings->updateDevicesNode("<devices><device");
    EXPECT_TRUE(log.contains("updateDevicesNode: Could not parse received xml "));
    EXPECT_FALSE(log.contains("Settings new configuration..."));
}

}  // namespace
}  // namespace vexo
