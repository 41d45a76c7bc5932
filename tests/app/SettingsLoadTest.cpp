// Loading settings.xml: the file as a whole, the general sections, the devices
// section with the factory, and the queues section.
#include <pugixml.hpp>

#include <csignal>

#include "SettingsTestSupport.h"
#include "app/AppManager.h"
#include "app/StopSignal.h"
#include "data/DataManager.h"
#include "admin/SystemManager.h"
#include "core/PackedText.h"
#include "data/ExpressionManager.h"
#include "data/MaintenanceManager.h"
#include "link/QueueMemory.h"
#include "link/QueueSQlite.h"
#include "printers/VideoJet1000Device.h"

namespace vexo {
namespace {

using test::LogCapture;

// The tests inspect managers reached through getInstance(), whose content outlives a single test.
// That is why several tests end by clearing data blocks, expressions or counters, and a new test
// that loads such entries should do the same.
class SettingsLoadTest : public test::SettingsTestBase {};

TEST_F(SettingsLoadTest, FileErrorsStopTheLoadWithTheirLine) {
    struct Case {
        const char* fixture;  // nullptr: no file at all
        std::string line;
    };
    const Case cases[] = {
        {nullptr, "Could not find Settings file in path: " + path()},
        {"unclosed.xml", "Could not parse Settings file! Start-end tags mismatch"},
        {"empty.xml", "Could not parse Settings file! No document element found"},
    };
    for (const auto& c : cases) {
        // The file of the previous case has to go first, otherwise a case without a fixture would
        // find an old one. The log capture is created per case for the same reason: a line from an
        // earlier case cannot satisfy a later check.
        std::filesystem::remove(path());
        if (c.fixture) useFixture(c.fixture);
        LogCapture log;
        EXPECT_FALSE(settings->load());
        EXPECT_TRUE(log.has(logINFO, "Reading configuration data from: " + path()));
        EXPECT_TRUE(log.has(logERROR, c.line)) << c.line;
        EXPECT_FALSE(QueueManager::getInstance()->getQueue("001"));  // nothing applied
    }
}

// Settings that used to crash the loader or make it build without end: refused with
// one ERROR line before anything is built.
TEST_F(SettingsLoadTest, HostileFilesAreRefusedBeforeAnythingIsBuilt) {
    // The queue stands after the configuration entry and is valid by itself, so a missing queue
    // "001" after the load shows that the bad value stopped everything behind it.
    auto withConfig = [](const std::string& key, const std::string& value) {
        return "<settings><configuration><config type=\"" + key + "\">" + value +
               "</config></configuration><queues><queue type=\"QueueMemory\" key=\"001\"/></queues></settings>";
    };
    struct Case {
        std::string text;  // empty: a directory where the file should be
        std::string line;
    };
    // Both ends of the range are covered: 100000000 is above the limit of 1000 timers and -3 is
    // below 0. The alarm count of 2000000000 still fits a 32-bit int, so it is the range check
    // that refuses it and not a failed number conversion.
    const Case cases[] = {
        {"", "Settings file is not a regular file: " + path()},
        {withConfig("ALARMS_COUNT", "2000000000"),
         "ALARMS_COUNT 2000000000 refused (allowed 0 to 10000); the settings are not loaded"},
        {withConfig("TIMERS_COUNT", "100000000"),
         "TIMERS_COUNT 100000000 refused (allowed 0 to 1000); the settings are not loaded"},
        {withConfig("TIMERS_COUNT", "-3"),
         "TIMERS_COUNT -3 refused (allowed 0 to 1000); the settings are not loaded"},
    };
    for (const auto& c : cases) {
        // The first case leaves a directory at this path, which must be gone before the next case
        // can write a file there.
        std::filesystem::remove_all(path());
        if (c.text.empty()) std::filesystem::create_directory(path());
        else test::writeFileText(path(), c.text);
        LogCapture log;
        EXPECT_FALSE(settings->load()) << c.line;
        EXPECT_TRUE(log.has(logERROR, c.line)) << c.line;
        EXPECT_FALSE(QueueManager::getInstance()->getQueue("001"));  // nothing applied
        EXPECT_EQ(DataManager::getInstance()->getDataBlockById("T0"), nullptr);
    }
    std::filesystem::remove_all(path());
}

// Entries that were skipped without a word: each gets one ERROR line naming it.
TEST_F(SettingsLoadTest, SkippedEntriesAreNamedInOneErrorLineEach) {
    // Each entry breaks one rule only. Device 070 is valid, so NO_ID fails for its empty id alone,
    // and B1 has an id but names device 099, which is not declared. In B3 the item with size -4 is
    // followed by a good one, to show how far a refusal reaches.
    test::writeFileText(path(), R"(<settings>
  <devices>
    <device type="GenericDevice" id=""><conn/></device>
    <device type="GenericDevice" id="070"><conn/></device>
  </devices>
  <memory>
    <datablock id="B1" name="ON_MISSING" device="099"><data type="INT" name="A"/></datablock>
    <datablock id="" name="NO_ID" device="070"><data type="INT" name="B"/></datablock>
    <datablock id="B3" name="NEG" device="070">
      <data type="INT" name="C" size="-4"/><data type="INT" name="D"/>
    </datablock>
  </memory>
</settings>)");
    LogCapture log;
    ASSERT_TRUE(settings->load());
    // A block is named by its id where it has one; the block without an id is named by its name
    // attribute instead.
    const std::vector<std::string> lines = {
        "Device entry of type \"GenericDevice\" has no id; skipped.",
        "Data block B1 refers to device \"099\", which does not exist; skipped.",
        "Data block \"NO_ID\" has no id; skipped.",
        "Data C of block B3: size -4 refused; item skipped.",
    };
    for (const auto& line : lines) {
        int count = 0;
        // The comparison yields 0 or 1 and is added up, so the check below fails for a repeated
        // line as well as for a missing one.
        for (const auto& m : log.messages()) count += m == line;
        EXPECT_EQ(count, 1) << line;
    }
    auto block = DataManager::getInstance()->getDataBlockById("B3");
    ASSERT_TRUE(block);
    // A refused item costs only itself: block B3 exists and D, which comes after C, is still read.
    EXPECT_FALSE(block->getData("C"));
    EXPECT_TRUE(block->getData("D"));

    test::writeFileText(path(), "<config><configuration/></config>");
    LogCapture wrongRoot;
    // A wrong root element is an error in the log but not a failed load, unlike a file that cannot
    // be parsed. The file then counts as one without any sections.
    EXPECT_TRUE(settings->load());
    EXPECT_TRUE(wrongRoot.has(logERROR,
                              "Settings file root element is \"config\", not settings: every section "
                              "takes its defaults."));
    DataManager::getInstance()->clearDataBlocks();
}

// SIGINT while a long file is read ends the reading; the program then stops.
TEST_F(SettingsLoadTest, AStopRequestedDuringTheLoadEndsIt) {
    useFixture("memory.xml");
    StopSignal stop;
    ASSERT_TRUE(installStopHandlers(stop));
    // The stop is requested before load() begins, so the result does not depend on a signal
    // arriving at the right moment.
    stop.request(SIGINT);
    LogCapture log;
    EXPECT_FALSE(settings->load());
    EXPECT_TRUE(log.has(logINFO, "Reading the settings stopped: the program is stopping."));
    // A load that ends early does not take back what it has already applied, so configuration and
    // blocks are reset here by hand.
    ConfigManager::getInstance()->resetToDefaults();
    DataManager::getInstance()->clearDataBlocks();
}

TEST_F(SettingsLoadTest, MissingSectionsLoadWithDefaults) {
    useFixture("no_configuration.xml");
    LogCapture log;
    ASSERT_TRUE(settings->load());
    // With no serial number the line ends after the blank. The masking stars appear only when
    // there is a number to hide.
    EXPECT_TRUE(log.has(logINFO, "SERIAL NUMBER: "));
    auto cm = ConfigManager::getInstance();
    EXPECT_EQ(cm->getLoopSleep(), 100);
    EXPECT_EQ(cm->getMaxQueue(), 500);
    // Only the default memory queue.
    auto q = QueueManager::getInstance()->getQueue("001");
    ASSERT_TRUE(q);
    // The cast gives null for any other queue class, so this checks the kind of queue and not just
    // that one exists.
    EXPECT_TRUE(std::dynamic_pointer_cast<QueueMemory>(q));
}

TEST_F(SettingsLoadTest, ConfigurationKeysAreConvertedAndSecretsStayOutOfTheLog) {
    useFixture("config_keys.xml");
    LogCapture log;
    ASSERT_TRUE(settings->load());
    auto cm = ConfigManager::getInstance();
    EXPECT_EQ(cm->getLoopSleep(), 250);        // digits before other characters
    EXPECT_FALSE(cm->isProductionActive());    // "true" is not the number 1
    // A value that stoi cannot convert is logged together with its key, the setting stays off and
    // the load still succeeds. A value such as the loop sleep, which begins with digits, passes
    // without needing to be a clean number.
    EXPECT_TRUE(log.contains("invalid stoi argument value true invalid_argument on PRODUCTION_ACTIVE"));
    EXPECT_EQ(cm->getMaxQueue(), 43);          // the later entry wins
    EXPECT_EQ(cm->getSerialNumber(), "");      // placeholder skipped
    // The PIN is stored in clear for its user, while the next check searches the whole captured
    // log for its digits.
    EXPECT_EQ(cm->getModemPin(), "1234");
    EXPECT_FALSE(log.contains("1234"));
}

TEST_F(SettingsLoadTest, InvalidSerialNumberStopsTheLoadAfterTheKeysBeforeIt) {
    useFixture("invalid_serial.xml");
    LogCapture log;
    EXPECT_FALSE(settings->load());
    EXPECT_TRUE(log.has(logERROR, "Invalid serial number: QUJD"));
    // Keys take effect one by one in file order and are not rolled back: the 7 read before the bad
    // serial number stays in force although load() returned false.
    EXPECT_EQ(ConfigManager::getInstance()->getLoopSleep(), 7);
    EXPECT_FALSE(DeviceManager::getInstance()->getDevice("050"));  // devices not read
    EXPECT_FALSE(log.contains("SERIAL NUMBER: "));
}

TEST_F(SettingsLoadTest, FirstSerialNumberWinsAndIsNeverLoggedInClear) {
    // The key must be set before the fixture is filled, because the two serial numbers are
    // encrypted with it there, and it must stay the same until load() has decrypted them.
    setAesKeyForTest("0123456789abcdef", "fedcba9876543210");
    useFixture("two_serials.xml", {{"SERIAL1", base64Encode(aesEncrypt("GW-0001"))},
                                    {"SERIAL2", base64Encode(aesEncrypt("GW-0002"))}});
    LogCapture log;
    ASSERT_TRUE(settings->load());
    // Here the first entry counts, whereas for MAX_QUEUE the later one wins. Code that treats all
    // configuration keys alike would break one of the two rules.
    EXPECT_EQ(ConfigManager::getInstance()->getSerialNumber(), "GW-0001");
    EXPECT_TRUE(log.has(logINFO, "SERIAL NUMBER: ****"));
    // The text searched for is the common beginning of GW-0001 and GW-0002, so one check covers
    // the number in use and the ignored one.
    EXPECT_FALSE(log.contains("GW-000"));
    setAesKeyForTest("", "");
}

TEST_F(SettingsLoadTest, NetworkAdaptersReachTheSystemManagerOnlyWithPlainNames) {
    useFixture("network.xml");
    LogCapture log;
    ASSERT_TRUE(settings->load());
    auto sys = SystemManager::getInstance();
    ASSERT_TRUE(sys->getNetworkConfiguration("eth0"));
    EXPECT_TRUE(sys->getNetworkConfiguration("eth0")->isDhcp());   // first entry kept
    ASSERT_TRUE(sys->getNetworkConfiguration("eth1"));
    EXPECT_FALSE(sys->getNetworkConfiguration("eth1")->isDhcp());  // only "True" is on
    EXPECT_TRUE(log.has(logERROR, "Refused network adapter name: \"../../etc/evil\""));
    // Adapter names become part of file names, as 10-eth1.network below shows. Two steps up from
    // data/network is the test directory, so an etc folder here would mean that the refused name
    // had been used as a path.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/etc"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/data/network/10-eth1.network"));
    // A Wi-Fi adapter's passphrase is handed to the shell quoted and never logged.
    ASSERT_TRUE(sys->getNetworkConfiguration("wlan0"));
    EXPECT_TRUE(sys->getNetworkConfiguration("wlan0")->isDhcp());  // no DHCP entry: on
    bool passphrase = false;
    // The single quotes belong to the searched text, so a passphrase passed on without them does
    // not count. The flag stays set once any command has matched.
    for (const auto& c : runner->commands()) passphrase |= c.find("'hunter2'") != std::string::npos;
    EXPECT_TRUE(passphrase);
    EXPECT_FALSE(log.contains("hunter2"));
}

// ---------------------------------------------------------------------------
// Devices section and factory

ConnectionParams paramsOf(const std::string& id) {
    // The cast is null both for an unknown id and for a device that is no IDeviceTCP. Either case
    // fails the test under the id, and default values are returned so that the caller can go on
    // without a null check.
    auto dev = std::dynamic_pointer_cast<IDeviceTCP>(DeviceManager::getInstance()->getDevice(id));
    EXPECT_TRUE(dev) << id;
    return dev ? dev->getConnectionParams() : ConnectionParams{};
}

TEST_F(SettingsLoadTest, DeviceEntriesFillFreshConnectionValues) {
    useFixture("devices.xml");
    LogCapture log;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(path().c_str()));
    // The section is read from the given document without a full load(). The second argument is
    // false for a first reading; the reload test below passes true.
    ASSERT_TRUE(settings->readDevicesSection(doc, false));
    auto dm = DeviceManager::getInstance();

    // The later entry with the same id replaces the earlier one.
    ASSERT_TRUE(dm->getDevice("050"));
    EXPECT_EQ(dm->getDevice("050")->getAlias(), "SECOND");
    EXPECT_EQ(paramsOf("050").ip, "10.0.0.3");
    // The entries are not merged: the first 050 entry has port 4840, the later one leaves the port
    // at 0, and 0 is what remains.
    EXPECT_EQ(paramsOf("050").port, 0);
    EXPECT_TRUE(log.contains("Device id 050 is declared more than once"));

    ConnectionParams d = paramsOf("051");  // nothing carried over, "ip" ignored
    EXPECT_EQ(d.ip, "");
    EXPECT_EQ(d.port, 0);
    EXPECT_FALSE(d.simulated);             // "true" is not "1"
    // The flag is compared as text with "1", so a leading blank turns it off, although the same
    // blank is harmless in a port number.
    EXPECT_FALSE(paramsOf("052").simulated);  // " 1" is not "1"

    EXPECT_FALSE(dm->getDevice("053"));  // type names are case-sensitive
    EXPECT_FALSE(dm->getDevice("054"));
    // An unknown type gets one ERROR line naming the entry (it used to be skipped silently).
    EXPECT_TRUE(log.has(logERROR, "Unknown device type \"modbusdevice\" of device 053; skipped."))
        << "see devices.xml";
    // An entry with an empty type takes the same path as one with an unknown type: it is reported
    // with its id and the reading goes on.
    EXPECT_TRUE(log.has(logERROR, "Unknown device type \"\" of device 054; skipped."));
}

TEST_F(SettingsLoadTest, ConnectionNumbersUseTheCLibraryConversion) {
    std::filesystem::remove(path());
    useFixture("devices.xml");
    // Keep only the first entry so the later duplicate does not replace it.
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(path().c_str()));
    // Entries are removed from the parsed document only and the file stays as it is. This works
    // because the section is read from the document that is passed in.
    auto devices = doc.child("settings").child("devices");
    while (devices.last_child() != devices.first_child()) devices.remove_child(devices.last_child());
    ASSERT_TRUE(settings->readDevicesSection(doc, false));
    ConnectionParams p = paramsOf("050");
    EXPECT_EQ(p.ip, "10.0.0.1");
    // Leading blanks are skipped and reading stops at the first character that is no digit, so "
    // 4840" gives 4840 and "502x" gives 502. Text without digits, such as "abc", gives 0, where a
    // configuration key would have logged a stoi error.
    EXPECT_EQ(p.port, 4840);  // " 4840"
    EXPECT_EQ(p.rack, 502);   // "502x"
    EXPECT_EQ(p.slot, -1);
    EXPECT_EQ(p.port2, 0);    // "abc"
    EXPECT_TRUE(p.simulated);
    EXPECT_EQ(p.username, "op");
    EXPECT_EQ(p.password, "pw");
    EXPECT_EQ(p.ip2, "10.0.0.2");
    EXPECT_EQ(DeviceManager::getInstance()->getDevice("050")->getAlias(), "FIRST");
}

TEST_F(SettingsLoadTest, FactoryKnowsAllFifteenTypesAndReportsClassesNotBuilt) {
    ASSERT_EQ(Settings::deviceTypeNames().size(), 15u);
    useFixture("device_types.xml");
    LogCapture log;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(path().c_str()));
    ASSERT_TRUE(settings->readDevicesSection(doc, false));
    auto dm = DeviceManager::getInstance();
    for (size_t i = 0; i < 15; ++i) {
        const std::string& type = Settings::deviceTypeNames()[i];
        // The ids tie the fixture to the order of deviceTypeNames(): index 0 is device 101 and
        // index 14 is device 115. Reordering the names, or adding one in the middle, means
        // changing device_types.xml too.
        const std::string id = std::to_string(101 + i);
        auto dev = dm->getDevice(id);
        // Which classes are built can differ, so both outcomes are accepted, but each has to be
        // complete: a device whose alias is its type name, or the exact error line for that type
        // and id.
        if (dev) {
            EXPECT_EQ(dev->getAlias(), type);
        } else {
            EXPECT_TRUE(log.has(logERROR, "Device type " + type +
                                              " is not available in this build; device " + id +
                                              " skipped."))
                << type;
        }
    }
    // The printer and marking devices are always part of the build.
    EXPECT_TRUE(dm->getDevice("108"));
}

TEST_F(SettingsLoadTest, ReloadLeavesTheServerLinkAndTheKeptDevicesAlone) {
    auto dm = DeviceManager::getInstance();
    // The map keeps the old devices alive during the reload. A replacement therefore cannot be
    // allocated at the address of the old object, and the pointer comparisons below are reliable.
    std::map<std::string, std::shared_ptr<IDevice>> before;
    for (const char* id : {"001", "002", "009", "060"}) {
        // All four devices are of the same class with the same empty parameters, so whatever
        // happens to them on the reload cannot depend on their kind before it.
        before[id] = std::make_shared<VideoJet1000Device>(id, ConnectionParams{}, AppManager::getInstance()->getIoContext());
        dm->registerDevice(id, before[id]);
    }
    useFixture("reload_devices.xml");
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(path().c_str()));
    ASSERT_TRUE(settings->readDevicesSection(doc, true));
    EXPECT_EQ(dm->getDevice("001"), before["001"]);
    EXPECT_EQ(dm->getDevice("002"), before["002"]);
    EXPECT_EQ(dm->getDevice("009"), before["009"]);
    ASSERT_TRUE(dm->getDevice("060"));
    // Only 060 must be a new object; for the other three the very same object has to be registered
    // still, not just an equal one.
    EXPECT_NE(dm->getDevice("060"), before["060"]);
}

// ---------------------------------------------------------------------------
// Queues section

TEST_F(SettingsLoadTest, QueuesAreNamedCheckedAndFallBackToMemory) {
    useFixture("queues.xml");
    LogCapture log;
    ASSERT_TRUE(settings->load());
    auto qm = QueueManager::getInstance();
    // No key and no name: "001"; the second such entry is dropped.
    EXPECT_TRUE(std::dynamic_pointer_cast<QueueMemory>(qm->getQueue("001")));
    EXPECT_FALSE(qm->getQueue("002"));  // "queuememory" is no type
    // A queue whose database cannot be used keeps its key and becomes a memory queue, so code that
    // looks it up still finds one. This holds for a file that cannot be opened (003) and for
    // refused paths (004 and 006).
    EXPECT_TRUE(std::dynamic_pointer_cast<QueueMemory>(qm->getQueue("003")));
    EXPECT_TRUE(log.has(logERROR,
                        "Could not open SQLITE file at : /nonexistent-dir/x.db reverting to memory queue."));
    EXPECT_TRUE(std::dynamic_pointer_cast<QueueMemory>(qm->getQueue("004")));
    EXPECT_TRUE(log.has(logERROR, "Refused SQLITE queue path: \"../escape.db\""));
    EXPECT_TRUE(std::dynamic_pointer_cast<QueueMemory>(qm->getQueue("006")));
    EXPECT_TRUE(log.contains("Refused SQLITE queue path: \"q6;rm -rf x.db\""));
    // A relative path is taken from the settings file's directory.
    EXPECT_TRUE(std::dynamic_pointer_cast<QueueSQlite>(qm->getQueue("005")));
    EXPECT_FALSE(qm->getQueue("ignored"));
    // The fallback is reported to the server once, through queue "001".
    auto q = qm->getQueue("001");
    // Queues 003, 004 and 006 all fell back, yet just one message is waiting, so the notice is
    // sent per load and not per queue.
    ASSERT_EQ(q->getQueueSize(), 1);
    EXPECT_EQ(q->front().rfind("DEBUG ", 0), 0u);
    EXPECT_NE(q->front().find(";Q001;"), std::string::npos);
}

TEST_F(SettingsLoadTest, UnusableSqliteQueue001BecomesAMemoryQueueHoldingOneDebugMessage) {
    useFixture("queue_fallback.xml");
    LogCapture log;
    ASSERT_TRUE(settings->load());
    auto q = QueueManager::getInstance()->getQueue("001");
    // Here the queue that carries the notice is itself the one that failed, so the message has to
    // go into its replacement.
    ASSERT_TRUE(std::dynamic_pointer_cast<QueueMemory>(q));
    ASSERT_EQ(q->getQueueSize(), 1);
    const std::string msg = q->front();
    EXPECT_EQ(msg.rfind("DEBUG ", 0), 0u);
    // The text travels packed: check it unpacks to the configuration hint.
    const std::string packed = msg.substr(msg.rfind(';') + 1);
    ASSERT_EQ(packed.rfind(kPackedTextPrefix, 0), 0u);
    // The first 8 characters are the prefix checked above. What follows is Base64 around
    // compressed text, so it is decoded first and decompressed second. A prefix of another length
    // would need this number changed.
    EXPECT_EQ(decompressString(base64Decode(packed.substr(8))), "Check QUEUE configuration");
}

// ---------------------------------------------------------------------------
// Expressions section

TEST_F(SettingsLoadTest, ExpressionsAreAddedOncePerIdWithTheirAttributes) {
    useFixture("expressions.xml");
    ASSERT_TRUE(settings->load());
    auto em = ExpressionManager::getInstance();
    // The file declares E1 twice, but only two expressions exist. Unlike devices, where the later
    // entry replaces the earlier one, the first expression of an id stays.
    ASSERT_EQ(em->getExpressions().size(), 2u);
    auto e1 = em->findExpression("E1");
    ASSERT_TRUE(e1);
    EXPECT_EQ(e1->getExpression(), "X := 1;");  // the later E1 is refused
    EXPECT_EQ(e1->getCron(), "*/5 * * * * *");
    EXPECT_EQ(e1->getMillis(), 0);  // no millis
    EXPECT_EQ(e1->getTitle(), "t");
    EXPECT_EQ(e1->getDescription(), "d");
    auto e2 = em->findExpression("E2");
    ASSERT_TRUE(e2);
    EXPECT_EQ(e2->getMillis(), 0);  // "abc"
    // Inside CDATA the "<" needs no escaping, and the text must arrive unchanged, without the
    // CDATA marks.
    EXPECT_EQ(e2->getExpression(), "Y := 1 < 2;");  // CDATA text
    em->clear();
}

// ---------------------------------------------------------------------------
// Maintenances section

TEST_F(SettingsLoadTest, MaintenanceCountersAreCreatedOncePerIdWithNumbersDefaultingToZero) {
    useFixture("maintenances.xml");
    ASSERT_TRUE(settings->load());
    auto mm = MaintenanceManager::getInstance();
    // A repeated id adds no second counter, and the values checked for M1 come from its first
    // entry, the same rule as for expressions.
    ASSERT_EQ(mm->getMaintenances().size(), 2u);
    auto m1 = mm->getMaintenance("M1");
    ASSERT_TRUE(m1);
    EXPECT_EQ(m1->getType(), 1);  // the first entry of an id is kept
    EXPECT_DOUBLE_EQ(m1->getTarget(), 2.5);
    // Text that is no number gives 0 and does not cost the entry: M1 keeps its other values, such
    // as the target of 2.5 with its fraction.
    EXPECT_EQ(m1->getTimeout(), 0);  // "abc"
    auto m2 = mm->getMaintenance("M2");
    ASSERT_TRUE(m2);
    EXPECT_EQ(m2->getType(), 0);
    EXPECT_DOUBLE_EQ(m2->getTarget(), 0.0);
    mm->clear();
}

}  // namespace
}  // namespace vexo
