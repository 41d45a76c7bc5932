// The FOCAS device against the simulated controller of the platform layer.
#include "machines/FocasDevice.h"

#include <gtest/gtest.h>

#include <thread>

#include "DeviceTestSupport.h"
#include "data/DataBlock.h"
#include "data/DataManager.h"
#include "machines/DeviceManager.h"
#include "machines/DeviceSettings.h"
#include "support/LogCapture.h"

using namespace vexo;
using namespace vexo::testing;
using namespace std::chrono_literals;
namespace vf = vexo::platform::focas;

namespace {

// The simulated controller is scripted and queried under this address and port. The device is
// built with port 0 instead, so a test reaches its script only if the device turns 0 into 8193.
constexpr const char* kIp = "10.1.2.3";
constexpr unsigned short kPort = 8193;

// Fixture that runs one device against a simulated FOCAS library held in memory. A test scripts
// the controller, drives the device by hand with openConnection and pollOnce or through the
// DeviceManager thread, then reads the items, the log, the call counts and the queued device
// states. googletest builds a new fixture for each test, so the simulator starts fresh, while
// DeviceManager and DataManager are singletons that TearDown has to empty.
class FocasTest : public ::testing::Test {
protected:
    void SetUp() override { device = makeDevice("020"); }
    // The threads stop first, because a running poll could still write to blocks or record them
    // while they are being cleared.
    void TearDown() override {
        DeviceManager::getInstance()->stopAll(false);
        device->clearChangedBlocks();
        DataManager::getInstance()->clearDataBlocks();
    }
    std::shared_ptr<FocasDevice> makeDevice(const std::string& id) {
        FocasParams p;
        p.ip = kIp;
        p.port = 0;  // the default port 8193
        return std::make_shared<FocasDevice>(id, p, vf::FocasBackend{sim, ""});
    }
    // The device finds its block by name, not by the id F1: under the default name FOCAS
    // readRegisters uses the block, under another name it reports that the device is not used.
    std::shared_ptr<DataBlock> makeBlock(const std::vector<std::pair<std::string, int>>& items,
                                         const std::string& name = "FOCAS") {
        return addItemBlock("F1", name, device, items);
    }
    // The smallest block the device accepts: four WORD items and COUNTER as a DWORD. A missing
    // item or another type makes readRegisters give up.
    std::shared_ptr<DataBlock> standardBlock() {
        return makeBlock({{"AUTO", WORD}, {"RUN", WORD}, {"EMERG", WORD}, {"BLOCK", WORD}, {"COUNTER", DWORD}});
    }
    void script(const std::function<void(vf::SimulatedCnc&)>& edit) { sim->script(kIp, kPort, edit); }
    // Counts how often the device called one library function on this controller. A function that
    // was never called counts as 0, which the tests use to prove that no connection was tried.
    int calls(const std::string& fn) { return sim->state(kIp, kPort).calls[fn]; }
    // Device status messages in the order they were queued: "0" for an outage, "1" once the device
    // works again.
    std::vector<std::string> devstat() { return q.deviceStates(); }

    MainQueue q;
    std::shared_ptr<vf::SimulatedFocasLibrary> sim = std::make_shared<vf::SimulatedFocasLibrary>();
    std::shared_ptr<FocasDevice> device;
};

}  // namespace

TEST(FocasParams, KeysOfTheDeviceEntry) {
    DeviceSettings s;
    s.add("IP", "10.0.0.9");
    s.add("PORT", "8200");
    s.add("SIMULATED", "1");
    auto p = FocasParams::fromSettings(s);
    EXPECT_EQ(p.ip, "10.0.0.9");
    EXPECT_EQ(p.port, 8200);
    EXPECT_TRUE(p.simulated);
    // A missing SIMULATED key has to mean the real library, so an incomplete entry does not select
    // the simulator by accident.
    EXPECT_FALSE(FocasParams::fromSettings(DeviceSettings{}).simulated);
}

TEST_F(FocasTest, StatusDynamicDataAndParameterBecomeTheFiveItems) {
    auto b = standardBlock();
    auto items = FocasDevice::checkItems(*b);
    ASSERT_TRUE(items);
    // Each row differs from the one before it in at least one item, otherwise the modified check
    // in the loop would fail. BLOCK is the sequence number modulo 65536: 70000 - 65536 = 4464,
    // 65536 becomes 0 and -1 becomes 65535.
    struct Case {
        short aut, run, emergency;
        vf::FocasLong seqnum, counter;
        uint16_t block;
    } cases[] = {
        {1, 3, 0, 70000, 42, 4464},      // the sequence number kept in 16 bits
        {2, 0, 1, 65535, 0, 65535},
        {5, 1, 0, 65536, 7, 0},
        {0, 2, 0, -1, 123456789, 65535},
    };
    ASSERT_EQ(device->openConnection(), 0);
    for (const auto& c : cases) {
        script([&](vf::SimulatedCnc& cnc) {
            cnc.aut = c.aut;
            cnc.run = c.run;
            cnc.emergency = c.emergency;
            cnc.seqnum = c.seqnum;
            cnc.parameters[6711] = c.counter;
            cnc.parameters[6710] = 99;  // only the third parameter counts
        });
        // Both marks are reset before the pass, so the modified flag and the single recorded block
        // checked below can only come from this pass.
        b->clearModified();
        device->clearChangedBlocks();
        device->pollOnce({b});
        ASSERT_TRUE(device->isConnected());
        EXPECT_EQ(b->getData("AUTO")->getWord(), c.aut);
        EXPECT_EQ(b->getData("RUN")->getWord(), c.run);
        EXPECT_EQ(b->getData("EMERG")->getWord(), c.emergency);
        EXPECT_EQ(b->getData("BLOCK")->getWord(), c.block) << c.seqnum;
        // COUNTER is a DWORD and keeps values that BLOCK would cut: 123456789 arrives whole.
        EXPECT_EQ(b->getData("COUNTER")->getDWord(), static_cast<uint32_t>(c.counter));
        EXPECT_TRUE(b->isModified());
        EXPECT_EQ(device->getChangedBlocks().size(), 1u);
    }
    // An unchanged pass still records the block but does not mark it modified.
    b->clearModified();
    // The script still holds the last row, so this pass reads the values the items already have.
    device->pollOnce({b});
    ASSERT_TRUE(device->isConnected());
    EXPECT_FALSE(b->isModified());
}

// readRegisters is called directly here instead of through a thread. It returns 1 for a block it
// found but cannot use, and -1 when no block belongs to the device. A missing item and a wrongly
// typed one give the same log line.
TEST_F(FocasTest, UnusableBlockEndsTheThreadWithoutConnecting) {
    struct Case {
        std::vector<std::pair<std::string, int>> items;
        std::string line;
    } cases[] = {
        {{{"AUTO", WORD}, {"RUN", WORD}, {"EMERG", WORD}, {"BLOCK", WORD}}, "FOCAS Device Invalid COUNTER DataType"},
        {{{"AUTO", WORD}, {"RUN", WORD}, {"EMERG", WORD}, {"BLOCK", WORD}, {"COUNTER", WORD}},
         "FOCAS Device Invalid COUNTER DataType"},
        {{{"AUTO", DWORD}, {"RUN", WORD}, {"EMERG", WORD}, {"BLOCK", WORD}, {"COUNTER", DWORD}},
         "FOCAS Device Invalid AUTO DataType"},
        {{{"AUTO", WORD}, {"RUN", WORD}, {"BLOCK", WORD}, {"COUNTER", DWORD}}, "FOCAS Device Invalid EMERG DataType"},
    };
    for (const auto& c : cases) {
        vexo::test::LogCapture log;
        makeBlock(c.items);
        EXPECT_EQ(device->readRegisters(nullptr), 1);
        EXPECT_TRUE(log.has(logERROR, c.line)) << c.line;
        // The next row adds a block under the same id F1, so the rejected one is removed first.
        DataManager::getInstance()->clearDataBlocks();
    }
    // The items are checked before anything is opened: after four rejected blocks the library has
    // not been asked for a handle.
    EXPECT_EQ(calls("cnc_allclibhndl3"), 0);

    vexo::test::LogCapture log;
    makeBlock({{"AUTO", WORD}}, "OTHER");
    EXPECT_EQ(device->readRegisters(nullptr), -1);
    EXPECT_TRUE(log.has(logDEBUG, "FocasDevice readRegisters NOT USED for 020"));
}

// Each failing call, its log line, and what the items keep.
TEST_F(FocasTest, FailedCallsKeepTheirItemsAndAreLoggedOnce) {
    // A failed status read costs the connection. The other two calls only cost their own item, and
    // the pass goes on with the rest.
    struct Case {
        const char* call;
        short code;
        const char* line;
        bool staysConnected;
    } cases[] = {
        {"cnc_statinfo", -16, "FOCAS Device Reading CNC STATUS ERROR, closing connection...", false},
        {"cnc_rddynamic2", -8, "FOCAS Device Reading dynamic data ERROR -8, BLOCK kept", true},
        {"cnc_rdparam_ext", 5, "FOCAS Device Reading parameter 6711 ERROR 5, COUNTER kept", true},
    };
    auto b = standardBlock();
    for (const auto& c : cases) {
        // The simulator is shared by the rows, so the failure of the previous row is removed
        // before a good pass stores AUTO 1, BLOCK 12 and COUNTER 5 as the values to be kept.
        script([](vf::SimulatedCnc& cnc) {
            cnc.failures.clear();
            cnc.aut = 1;
            cnc.seqnum = 12;
            cnc.parameters[6711] = 5;
        });
        ASSERT_EQ(device->openConnection(), 0);
        device->pollOnce({b});
        ASSERT_TRUE(device->isConnected());
        // Drops the "1" of the good pass, so that only messages of the outage are counted.
        q.clear();
        vexo::test::LogCapture log;
        script([&](vf::SimulatedCnc& cnc) {
            cnc.aut = 2;
            cnc.seqnum = 13;
            cnc.parameters[6711] = 6;
            // The count of -1 keeps the call failing through all three passes. If it recovered
            // after the first, BLOCK would move from 12 to 13 and the check for a kept value would
            // fail.
            cnc.failures[c.call] = {c.code, -1};
        });
        for (int pass = 0; pass < 3; ++pass) {
            device->pollOnce({b});
        }
        EXPECT_EQ(log.count(c.line), 1) << c.call;
        EXPECT_EQ(device->isConnected(), c.staysConnected) << c.call;
        std::string call = c.call;
        if (call == "cnc_statinfo") {
            EXPECT_EQ(b->getData("AUTO")->getWord(), 1) << "nothing read, nothing stored";
            EXPECT_EQ(devstat(), std::vector<std::string>{"0"}) << "one status message per outage";
            EXPECT_EQ(sim->openHandles(), 0) << "every handle of the outage was freed";
            EXPECT_EQ(device->getLastError(), c.line);
        } else {
            EXPECT_EQ(b->getData("AUTO")->getWord(), 2);
            // Only the item of the failing call stays behind. With cnc_rddynamic2 failing, BLOCK
            // keeps 12 while COUNTER still goes from 5 to 6; with cnc_rdparam_ext failing it is
            // the other way round.
            EXPECT_EQ(b->getData("BLOCK")->getWord(), call == "cnc_rddynamic2" ? 12 : 13);
            EXPECT_EQ(b->getData("COUNTER")->getDWord(), call == "cnc_rdparam_ext" ? 5u : 6u)
                << "a failed parameter read is no counter reset";
            EXPECT_TRUE(devstat().empty());
        }
        // Two of the rows end connected. Closing here makes the next row start with a new
        // connection.
        device->disconnect();
    }
}

TEST_F(FocasTest, RefusedControlIsReportedOnceAndTheDeviceReconnectsAfterADrop) {
    auto b = standardBlock();
    script([](vf::SimulatedCnc& cnc) {
        cnc.seqnum = 70000;
        cnc.reachable = false;
    });
    vexo::test::LogCapture log;
    // Every attempt reports failure to its caller, but only the first of the four is logged and
    // sent as a status message.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(device->openConnection(), -1);
    EXPECT_EQ(log.count("Error connecting to FOCAS Device -16"), 1);
    EXPECT_EQ(log.count("Connecting FOCAS Device..."), 1) << "retries of an outage are quiet";
    EXPECT_EQ(devstat(), std::vector<std::string>{"0"});
    EXPECT_EQ(device->getLastError(), "Error connecting to FOCAS Device -16");

    script([](vf::SimulatedCnc& cnc) { cnc.reachable = true; });
    ASSERT_EQ(device->openConnection(), 0);
    device->pollOnce({b});
    ASSERT_TRUE(device->isConnected());
    EXPECT_TRUE(log.has(logINFO, "Connecting FOCAS Device done."));
    // The error text lasts as long as the outage: it is still set after the refused attempts and
    // empty after a good connection and read.
    EXPECT_EQ(device->getLastError(), "");
    EXPECT_EQ(b->getData("BLOCK")->getWord(), 4464);

    // The control drops: the status read fails, the connection is closed and opened
    // again once the control answers.
    EXPECT_EQ(devstat(), (std::vector<std::string>{"0", "1"}));
    q.clear();
    script([](vf::SimulatedCnc& cnc) { cnc.reachable = false; });
    // The device does not learn of the drop by itself. The next status read fails, and that closes
    // the connection within the same pass.
    device->pollOnce({b});
    EXPECT_FALSE(device->isConnected());
    script([](vf::SimulatedCnc& cnc) {
        cnc.reachable = true;
        cnc.seqnum = 5;
    });
    ASSERT_EQ(device->openConnection(), 0);
    device->pollOnce({b});
    ASSERT_TRUE(device->isConnected());
    EXPECT_EQ(b->getData("BLOCK")->getWord(), 5);
    // The queue was cleared before the drop, so this pair belongs to the second outage alone: the
    // first recovery has re-armed the reporting.
    EXPECT_EQ(devstat(), (std::vector<std::string>{"0", "1"}));
}

TEST_F(FocasTest, FailedFreeIsLogged) {
    ASSERT_EQ(device->openConnection(), 0);
    // The count of 1 lets only the first free fail. The device must count as disconnected even so,
    // because a handle that could not be freed is not to be used again.
    script([](vf::SimulatedCnc& cnc) { cnc.failures["cnc_freelibhndl"] = {-8, 1}; });
    vexo::test::LogCapture log;
    device->disconnect();
    EXPECT_TRUE(log.has(logERROR, "Error to free FOCAS Device"));
    EXPECT_FALSE(device->isConnected());
}

TEST_F(FocasTest, MissingLibraryIsTheDeviceStatusOncePerOutage) {
    FocasParams p;
    p.ip = kIp;
    // Without a library the backend carries the reason as text. The device uses that text
    // unchanged as its log line and last error, and each attempt still returns -1.
    auto lonely = std::make_shared<FocasDevice>(
        "021", p, vf::FocasBackend{nullptr, "FOCAS library not available: VEXO_FOCAS_LIBRARY names no library"});
    vexo::test::LogCapture log;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(lonely->openConnection(), -1);
    EXPECT_EQ(log.count("FOCAS library not available: VEXO_FOCAS_LIBRARY names no library"), 1);
    EXPECT_EQ(devstat(), std::vector<std::string>{"0"});
    EXPECT_EQ(lonely->getLastError(), "FOCAS library not available: VEXO_FOCAS_LIBRARY names no library");
}

// The loop pauses a whole poll period after a refused connection (no spin): with a
// period far longer than the test, exactly one attempt happens before the stop, and the
// stop ends the pause and the thread at once.
TEST_F(FocasTest, RefusedControlWaitsThePeriodAndTheThreadEndsAtStop) {
    // The thread needs a usable block, or readRegisters would return before the first connection
    // attempt.
    standardBlock();
    script([](vf::SimulatedCnc& cnc) { cnc.reachable = false; });
    device->setPollPeriod(std::chrono::hours(1));
    auto dm = DeviceManager::getInstance();
    dm->registerDevice("020", device);
    dm->startAll();
    EXPECT_TRUE(dm->hasRunningThread("020"));
    // Waits up to about five seconds for the thread's first attempt and goes on as soon as it is
    // counted. If none comes, the final count fails.
    for (int i = 0; i < 5000 && calls("cnc_allclibhndl3") < 1; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // room for a spinning loop to show itself
    dm->stopAll(false);
    EXPECT_FALSE(dm->hasRunningThread("020"));
    EXPECT_EQ(calls("cnc_allclibhndl3"), 1);
}

TEST_F(FocasTest, DeviceThreadPollsUntilStopAndFreesTheHandle) {
    auto b = standardBlock();
    script([](vf::SimulatedCnc& cnc) {
        cnc.seqnum = 70000;
        cnc.parameters[6711] = 9;
    });
    device->setPollPeriod(std::chrono::hours(1));
    auto dm = DeviceManager::getInstance();
    dm->registerDevice("020", device);
    vexo::test::LogCapture log;
    dm->startAll();
    // COUNTER serves as the sign that the first pass is through. BLOCK is checked straight
    // afterwards without waiting, so a pass has to store BLOCK no later than COUNTER.
    for (int i = 0; i < 5000 && b->getData("COUNTER")->getDWord() != 9; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(b->getData("BLOCK")->getWord(), 4464);
    EXPECT_EQ(b->getData("COUNTER")->getDWord(), 9u);
    // The checks that follow do not wait, so stopAll may return only after the thread has logged
    // its end and freed its handle.
    dm->stopAll(false);
    EXPECT_FALSE(dm->hasRunningThread("020"));
    EXPECT_TRUE(log.has(logDEBUG, "FOCAS Device Closed thread"));
    EXPECT_EQ(sim->openHandles(), 0);
    EXPECT_FALSE(device->isConnected());
}
