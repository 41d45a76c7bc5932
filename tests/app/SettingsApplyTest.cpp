// A configuration received from the server: refusal, merge and save, going back
// to the stored file when the new one cannot be started, the settings text sent to
// the server, and the gate that keeps the main loop out meanwhile.
#include <pugixml.hpp>

#include <atomic>
#include <thread>

#include "SettingsTestSupport.h"
#include "app/AppManager.h"
#include "app/AppServices.h"
#include "data/DataBlock.h"
#include "data/DataManager.h"
#include "data/MaintenanceManager.h"
#include "link/QueueMemory.h"
#include "printers/VideoJet1000Device.h"

namespace vexo {
namespace {

using test::LogCapture;

// The device start-up step over the real queue and device registries, with a
// switch that makes it fail as a missing queue "001" would.
class StartUpServices : public AppServices {
public:
    std::atomic<int> failures{0};
    std::atomic<int> calls{0};

    bool loadSettings() override { return false; }
    void openQueues() override { QueueManager::getInstance()->openAll(); }
    bool mainQueueReady(std::string& lastMessageTime) override {
        ++calls;
        if (failures > 0) {
            --failures;
            return false;
        }
        auto q = QueueManager::getInstance()->getQueue("001");
        if (!q || !q->isOpen()) return false;
        lastMessageTime = q->getLastMessageTime();
        return true;
    }
    void startDevices() override { DeviceManager::getInstance()->startAll(); }
    void writeDataBlocks() override { DataManager::getInstance()->writeRegisters(); }
    void tickDevices() override { DeviceManager::getInstance()->tickAll(); }
    void readDataBlocks() override { DataManager::getInstance()->readRegisters(); }
    void updateMaintenances() override { MaintenanceManager::getInstance()->updateMaintenances(); }
    void stopDevices() override { DeviceManager::getInstance()->stopAll(false); }
    void closeQueues() override { QueueManager::getInstance()->closeAll(); }
};

// A device polling in a loop of its own that reports itself connected once the loop
// has connected, as the Modbus connector does.
class LoopDevice : public IDevice {
public:
    explicit LoopDevice(std::string id) : IDevice(std::move(id)) {}
    bool hasOwnThread() const override { return true; }
    int16_t connect() override { return 0; }
    void disconnect() override { setConnected(false); }
    int readRegisters(std::shared_ptr<DataBlock> block) override {
        if (block) return 1;
        setConnected(true);
        ++loops;
        while (!isStopRequested()) {
            if (pauseUnlessStopping(std::chrono::hours(1))) break;
        }
        return 0;
    }
    int writeRegisters(std::shared_ptr<DataBlock>) override { return 0; }
    int getDataTypeSize(int type) const override { return internalDataTypeSize(type); }
    int getAddressMode() const override { return 1; }
    int getDeviceCategory() const override { return 0; }
    std::atomic<int> loops{0};
};

class SettingsApplyTest : public test::SettingsTestBase {
protected:
    void SetUp() override {
        SettingsTestBase::SetUp();
        services = std::make_shared<StartUpServices>();
        AppManager::getInstance()->setServices(services);
        useFixture("apply_stored.xml");
        stored = test::readFileText(path());
        // The running link device stands for the server link of the stored file.
        link = std::make_shared<VideoJet1000Device>("001", ConnectionParams{}, AppManager::getInstance()->getIoContext());
        ASSERT_TRUE(settings->load());
        DeviceManager::getInstance()->registerDevice("001", link);
        ASSERT_TRUE(AppManager::getInstance()->initDevices(true));
    }
    void TearDown() override {
        AppManager::getInstance()->setServices(nullptr);
        DataManager::getInstance()->clearDataBlocks();
        SettingsTestBase::TearDown();
    }

    std::string received(const char* fixture = "apply_received.xml") {
        return test::readFileText(test::fixturePath(fixture));
    }

    std::shared_ptr<StartUpServices> services;
    std::shared_ptr<IDevice> link;
    std::string stored;
};

TEST_F(SettingsApplyTest, RefusedConfigurationsTouchNothing) {
    struct Case {
        std::string text;
        std::string line;
    };
    const Case cases[] = {
        {"not xml", "Could not parse received xml No document element found"},
        {"<settings>", "Could not parse received xml Start-end tags mismatch"},
        {"<x/>", "Received configuration refused: its root element is not settings."},
        // Counts that would build without end (gigabytes through one CONFIG_S).
        {"<settings><configuration><config type=\"ALARMS_COUNT\">2000000000</config>"
         "</configuration></settings>",
         "ALARMS_COUNT 2000000000 refused (allowed 0 to 10000); the settings are not loaded"},
        {"<settings><configuration><config type=\"TIMERS_COUNT\">100000000</config>"
         "</configuration></settings>",
         "TIMERS_COUNT 100000000 refused (allowed 0 to 1000); the settings are not loaded"},
        // An item size that would take gigabytes.
        {"<settings><memory><datablock id=\"B9\" device=\"010\"><data type=\"ARRAY\" name=\"A\" "
         "size=\"1000000000\"/></datablock></memory></settings>",
         "Data A of block B9: size 1000000000 refused (allowed up to 65536); the settings are not loaded"},
    };
    auto dm = DeviceManager::getInstance();
    auto printer = dm->getDevice("010");
    ASSERT_TRUE(printer);
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_FALSE(settings->applyConfiguration(c.text));
        EXPECT_TRUE(log.has(logERROR, c.line)) << c.line;
        EXPECT_FALSE(log.contains("GENERAL CONFIGURATION"));
        EXPECT_EQ(dm->getDevice("010"), printer);  // nothing stopped or replaced
        EXPECT_EQ(test::readFileText(path()), stored);
    }
    EXPECT_EQ(services->calls, 1);  // only the start-up

    // A stored file that can no longer be read refuses the configuration as well.
    std::filesystem::remove(path());
    LogCapture log;
    EXPECT_FALSE(settings->applyConfiguration(received()));
    EXPECT_TRUE(log.has(logERROR, "Could not find Settings file in path: " + path()));
    EXPECT_EQ(dm->getDevice("010"), printer);
    EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(SettingsApplyTest, MergesSavesAndReloadsToTheSameRunningSystem) {
    LogCapture log;
    ASSERT_TRUE(settings->applyConfiguration(received()));
    for (const char* banner : {"GENERAL CONFIGURATION", "DEVICES CONFIGURATION", "QUEUES CONFIGURATION",
                               "DATA CONFIGURATION", "EXPRESSIONS CONFIGURATION",
                               "MAINTENANCE CONFIGURATION", "INIT DEVICES CONFIGURATION",
                               "SAVING CONFIGURATION"}) {
        EXPECT_TRUE(log.has(logDEBUG, banner)) << banner;
    }
    auto dm = DeviceManager::getInstance();
    auto cm = ConfigManager::getInstance();
    // Running system: the link untouched, the old printer gone, the new one there.
    EXPECT_EQ(dm->getDevice("001"), link);
    EXPECT_FALSE(dm->getDevice("010"));
    ASSERT_TRUE(dm->getDevice("070"));
    EXPECT_EQ(cm->getMaxQueue(), 77);
    EXPECT_EQ(cm->getLoopSleep(), 50);  // absent from the received keys: kept running
    EXPECT_EQ(cm->getSerialNumber(), "");  // the received serial is never applied
    EXPECT_TRUE(QueueManager::getInstance()->getQueue("002"));
    ASSERT_TRUE(DataManager::getInstance()->getDataBlock("B1"));
    EXPECT_EQ(DataManager::getInstance()->getDataBlock("B1")->getDevice(), dm->getDevice("070"));

    // The saved file: declaration, tabs, no comment, identity entries kept.
    const std::string saved = test::readFileText(path());
    EXPECT_EQ(saved.rfind("<?xml version=\"1.0\"?>\n<settings>\n\t<system>", 0), 0u) << saved;
    EXPECT_EQ(saved.find("<!--"), std::string::npos);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(saved.c_str()));
    auto serials = doc.select_nodes("/settings/configuration/config[@type='SERIAL_NUMBER']");
    ASSERT_EQ(serials.size(), 1u);
    EXPECT_STREQ(serials.first().node().child_value(), "{SERIAL_NUMBER}");
    EXPECT_TRUE(doc.select_nodes("/settings/configuration/config[@type='LOOP_SLEEP']").empty());
    auto links = doc.select_nodes("/settings/devices/device[@type='WebSocketClientDevice']");
    ASSERT_EQ(links.size(), 1u);
    EXPECT_STREQ(links.first().node().child("conn").child("config").child_value(), "ws://127.0.0.1:1/");
    EXPECT_EQ(saved.find("attacker"), std::string::npos);
    EXPECT_TRUE(doc.select_nodes("/settings/system/network[@adapter='eth9']").empty());
    EXPECT_FALSE(doc.select_nodes("/settings/system/network[@adapter='eth0']").empty());
    EXPECT_EQ(doc.select_nodes("/settings/memory/datablock").size(), 1u);
    EXPECT_EQ(doc.select_nodes("/settings/expressions/expression").size(), 1u);

    // Reloading the saved file gives the same devices and queues.
    auto devicesBefore = dm->getDevices();
    std::vector<std::string> idsBefore;
    for (auto& d : devicesBefore) idsBefore.push_back(d->getId());
    dm->stopAll(false);
    auto fresh = std::make_shared<Settings>();
    fresh->setPath(path());
    ASSERT_TRUE(fresh->load());
    dm->registerDevice("001", link);  // the link device class may not be in this build
    std::vector<std::string> idsAfter;
    for (auto& d : dm->getDevices()) idsAfter.push_back(d->getId());
    EXPECT_EQ(idsAfter, idsBefore);
    EXPECT_TRUE(QueueManager::getInstance()->getQueue("002"));
    ASSERT_TRUE(DataManager::getInstance()->getDataBlock("B1"));
    EXPECT_TRUE(DataManager::getInstance()->getDataBlock("B1")->getData("W"));
    EXPECT_EQ(cm->getMaxQueue(), 77);
}

TEST_F(SettingsApplyTest, AConfigurationWithoutDevicesKeepsOnlyTheServerLink) {
    ASSERT_TRUE(settings->applyConfiguration(
        "<settings><queues><queue type=\"QueueMemory\" key=\"001\"/></queues></settings>"));
    auto dm = DeviceManager::getInstance();
    EXPECT_EQ(dm->getDevice("001"), link);
    EXPECT_FALSE(dm->getDevice("010"));
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(path().c_str()));
    auto devices = doc.select_nodes("/settings/devices/device");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_STREQ(devices.first().node().attribute("type").value(), "WebSocketClientDevice");
    // Keys absent from the received text keep their running values but leave the file.
    EXPECT_EQ(ConfigManager::getInstance()->getLoopSleep(), 50);
    EXPECT_TRUE(doc.select_nodes("/settings/configuration/config[@type='LOOP_SLEEP']").empty());
}

TEST_F(SettingsApplyTest, AConfigurationThatCannotStartGoesBackToTheStoredFile) {
    auto cm = ConfigManager::getInstance();
    cm->setMaxQueue(321);  // running values of keys the stored file does not name
    cm->setAlarmsCount(0);
    services->failures = 1;  // the new configuration's start-up fails once
    LogCapture log;
    // Keys only the received configuration names are taken back too: no ALARMS
    // block that neither the stored file nor the running system asked for.
    std::string text = received();
    const std::string anchor = "<config type=\"MAX_QUEUE\">77</config>";
    ASSERT_NE(text.find(anchor), std::string::npos);
    text.insert(text.find(anchor), "<config type=\"ALARMS_COUNT\">3</config>");
    EXPECT_FALSE(settings->applyConfiguration(text));
    EXPECT_EQ(cm->getMaxQueue(), 321);
    EXPECT_EQ(cm->getAlarmsCount(), 0);
    EXPECT_FALSE(DataManager::getInstance()->getDataBlock("ALARMS"));
    EXPECT_EQ(cm->getLoopSleep(), 50);  // the stored file's own key
    EXPECT_TRUE(log.has(logDEBUG, "ERROR APPLING NEW CONFIGURATION!!"));
    EXPECT_TRUE(log.contains("going back to the stored settings"));
    EXPECT_EQ(test::readFileText(path()), stored);
    auto dm = DeviceManager::getInstance();
    EXPECT_TRUE(dm->getDevice("010"));   // the stored devices run again
    EXPECT_FALSE(dm->getDevice("070"));
    EXPECT_EQ(dm->getDevice("001"), link);
    EXPECT_FALSE(QueueManager::getInstance()->getQueue("002"));
    EXPECT_TRUE(QueueManager::getInstance()->getQueue("001")->isOpen());
    EXPECT_FALSE(DataManager::getInstance()->getDataBlock("B1"));
    EXPECT_EQ(services->calls, 3);  // start-up, the failed one, the stored one again
}

TEST_F(SettingsApplyTest, AKeptPollingDevicePollsAgainAfterAConfiguration) {
    auto dm = DeviceManager::getInstance();
    auto kept = std::make_shared<LoopDevice>("002");
    dm->registerDevice("002", kept);
    ASSERT_EQ(dm->connectDevice(kept), 0);
    while (kept->loops.load() == 0) std::this_thread::yield();  // its loop connected
    ASSERT_TRUE(settings->applyConfiguration(received()));
    EXPECT_EQ(dm->getDevice("002"), kept);  // kept, not re-created
    EXPECT_TRUE(kept->isConnected());
    EXPECT_TRUE(dm->hasRunningThread("002"));  // and polling again
    EXPECT_EQ(dm->connectDevice(kept), -1);    // one loop only
}

TEST_F(SettingsApplyTest, SettingsTextMasksPasswordsAndAMaskedValueKeepsTheStoredOne) {
    LogCapture log;
    const std::string text = settings->getSettingsXml();
    EXPECT_EQ(text.rfind("<?xml", 0), 0u);
    EXPECT_EQ(text.find("pw-stored"), std::string::npos);
    EXPECT_NE(text.find("<config type=\"PASSWORD\">****</config>"), std::string::npos);
    EXPECT_NE(text.find("<!-- stored settings of the gateway -->"), std::string::npos);

    // The server sends the text back with one change: the password survives.
    std::string edited = text;
    const std::string from = "<config type=\"LOOP_SLEEP\">50</config>";
    ASSERT_NE(edited.find(from), std::string::npos);
    edited.replace(edited.find(from), from.size(), "<config type=\"LOOP_SLEEP\">60</config>");
    ASSERT_TRUE(settings->applyConfiguration(edited));
    EXPECT_EQ(ConfigManager::getInstance()->getLoopSleep(), 60);
    auto printer = std::dynamic_pointer_cast<IDeviceTCP>(DeviceManager::getInstance()->getDevice("010"));
    ASSERT_TRUE(printer);
    EXPECT_EQ(printer->getConnectionParams().password, "pw-stored");
    EXPECT_NE(test::readFileText(path()).find("pw-stored"), std::string::npos);
    EXPECT_FALSE(log.contains("pw-stored"));
}

TEST_F(SettingsApplyTest, SettingsTextStartsAtTheDeclarationWithUnixLineEnds) {
    test::writeFileText(path(), "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<settings>\r\n</settings>\r\n");
    EXPECT_EQ(settings->getSettingsXml(), "<?xml version=\"1.0\"?>\n<settings>\n</settings>\n");
    std::filesystem::remove(path());
    LogCapture log;
    EXPECT_EQ(settings->getSettingsXml(), "");
    EXPECT_TRUE(log.has(logERROR, "Could not find Settings file in path: " + path()));
}

// The main loop keeps running its passes while configurations replace the devices,
// blocks and expressions under it (the sanitizer builds catch any use of a replaced
// object).
TEST_F(SettingsApplyTest, ConfigurationsAreAppliedWhileTheMainLoopRuns) {
    std::atomic<bool> stop{false};
    std::atomic<long> passes{0};
    std::thread mainLoop([&] {
        while (!stop) {
            AppManager::getInstance()->runCycle();
            ++passes;
            std::this_thread::yield();
        }
    });
    const std::string texts[] = {received(), stored};
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(settings->applyConfiguration(texts[i % 2])) << i;
    }
    while (passes.load() == 0) std::this_thread::yield();
    stop = true;
    mainLoop.join();
    EXPECT_TRUE(DeviceManager::getInstance()->getDevice("010"));  // the stored one last
    EXPECT_FALSE(DataManager::getInstance()->getDataBlock("B1"));
    EXPECT_FALSE(ConfigurationGate::instance().isClosed());
}

TEST_F(SettingsApplyTest, TheMainLoopPassKeepsAConfigurationOutAndIsKeptOutByIt) {
    auto& gate = ConfigurationGate::instance();
    {
        ConfigurationGate::CycleGuard pass;  // a main-loop pass that does not end
        ASSERT_TRUE(pass.acquired());
        settings->setGateWait(std::chrono::milliseconds(0));
        LogCapture log;
        EXPECT_FALSE(settings->applyConfiguration(received()));
        EXPECT_TRUE(log.has(logERROR, "Received configuration refused: the main loop did not pause."));
        EXPECT_TRUE(DeviceManager::getInstance()->getDevice("010"));
        EXPECT_FALSE(gate.isClosed());
    }
    ASSERT_TRUE(gate.close(std::chrono::milliseconds(0)));
    {
        ConfigurationGate::CycleGuard pass;
        EXPECT_FALSE(pass.acquired());  // the pass is skipped while applying
    }
    gate.open();
    ConfigurationGate::CycleGuard pass;
    EXPECT_TRUE(pass.acquired());
}

}  // namespace
}  // namespace vexo
