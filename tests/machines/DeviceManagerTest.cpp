/*
 * Drives the process-wide device registry through starting, stopping, reloading, replacing and
 * ticking, using fake devices that count what is done to them. Devices are registered and then
 * started with startAll(); stopAll() ends and joins the polling threads, and passing true there is
 * a reload that keeps the server link devices. Because the joins are done when a call returns, the
 * counters can be checked right after it. Data blocks and the production callbacks also live
 * outside a single test, so the tests that set them clear them again.
 */
#include "machines/DeviceManager.h"

#include <gtest/gtest.h>

#include <thread>

#include "DeviceTestSupport.h"
#include "core/ConfigManager.h"
#include "data/DataBlock.h"
#include "data/DataManager.h"
#include "machines/FakeDevices.h"

using namespace vexo;
using vexo::testing::PollingDevice;
using vexo::testing::RecordingDevice;

namespace {

// Every test runs in its own process (ctest), but the registry is process-wide:
// leave it empty for the next test in the same process.
class DeviceManagerTest : public ::testing::Test {
protected:
    // Passing false also drops the server link devices that a reload keeps. It runs after the
    // test's local objects are gone, so nothing registered may still refer to them.
    void TearDown() override { DeviceManager::getInstance()->stopAll(false); }
    std::shared_ptr<DeviceManager> dm = DeviceManager::getInstance();
};

void waitRunning(const PollingDevice& d) {
    // Returns after at most 2000 waits of 1 ms even if the loop is not running; it does not fail
    // the test itself.
    for (int i = 0; i < 2000 && !d.running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

// Device 020 gets a thread through its constructor flag, 007 through its id although the flag is
// false; 021 has neither.
TEST_F(DeviceManagerTest, ThreadDevicesByClassAndById) {
    auto byClass = std::make_shared<PollingDevice>("020", true);
    auto plain = std::make_shared<PollingDevice>("021", false);
    auto byId = std::make_shared<PollingDevice>("007", false);
    dm->registerDevice("020", byClass);
    dm->registerDevice("021", plain);
    dm->registerDevice("007", byId);
    dm->startAll();
    EXPECT_TRUE(dm->hasRunningThread("020"));
    EXPECT_FALSE(dm->hasRunningThread("021"));
    EXPECT_TRUE(dm->hasRunningThread("007"));
    waitRunning(*byClass);
    waitRunning(*byId);
    EXPECT_TRUE(byClass->running);
    EXPECT_EQ(plain->reads, 0);
    // Starting again does not start a second loop.
    EXPECT_EQ(dm->connectDevice(byClass), -1);

    dm->stopAll(false);  // the loops wait an hour per pass: only the stop flag ends them
    // The count is already 1 when stopAll() returns, so the loop has ended and was not just told
    // to stop.
    EXPECT_EQ(byClass->loopsEnded, 1);
    EXPECT_EQ(byId->loopsEnded, 1);
    EXPECT_FALSE(dm->hasRunningThread("020"));
    EXPECT_TRUE(dm->getDevices().empty());
    EXPECT_TRUE(dm->isStopping());
}

TEST_F(DeviceManagerTest, FailedConnectIsReportedAndTheNextDeviceStillConnects) {
    auto bad = std::make_shared<RecordingDevice>("010", -1);
    auto good = std::make_shared<RecordingDevice>("011");
    dm->registerDevice("010", bad);
    dm->registerDevice("011", good);
    EXPECT_EQ(dm->connectDevice(bad), -1);
    EXPECT_FALSE(dm->isRecordedConnected("010"));
    EXPECT_FALSE(dm->hasRunningThread("010"));
    // The failing device comes first by id, so the good one connects only if startAll() goes on
    // after a failure.
    dm->startAll();
    EXPECT_TRUE(dm->isRecordedConnected("011"));
    EXPECT_FALSE(dm->isRecordedConnected("010"));
    EXPECT_EQ(dm->connectDevice(nullptr), -1);
}

// A reload has three outcomes: 001 and 002 stay untouched, 009 is closed but stays registered, 000
// and 020 are closed and dropped.
TEST_F(DeviceManagerTest, KeepReloadKeepsServerLinkDevices) {
    std::map<std::string, std::shared_ptr<RecordingDevice>> d;
    for (const char* id : {"000", "001", "002", "009", "020"}) {
        d[id] = std::make_shared<RecordingDevice>(id);
        dm->registerDevice(id, d[id]);
    }
    dm->startAll();
    dm->stopAll(true);
    EXPECT_EQ(d["001"]->closes, 0);
    EXPECT_EQ(d["002"]->closes, 0);
    EXPECT_EQ(d["009"]->closes, 1);
    EXPECT_EQ(d["020"]->closes, 1);
    EXPECT_EQ(d["000"]->closes, 1);
    EXPECT_TRUE(dm->getDevice("001"));
    EXPECT_TRUE(dm->getDevice("002"));
    EXPECT_TRUE(dm->getDevice("009"));
    EXPECT_FALSE(dm->getDevice("020"));
    EXPECT_FALSE(dm->getDevice("000"));
    EXPECT_TRUE(dm->isRecordedConnected("001"));
    EXPECT_TRUE(dm->isStopping());
    // The dropped devices are no longer ticked; the kept ones are.
    dm->tickAll();
    EXPECT_EQ(d["020"]->ticks, 0);
    EXPECT_EQ(d["001"]->ticks, 1);
}

TEST_F(DeviceManagerTest, ReplacingADeviceStopsAndJoinsItsThreadFirst) {
    auto first = std::make_shared<PollingDevice>("030");
    dm->registerDevice("030", first);
    dm->startAll();
    waitRunning(*first);
    auto second = std::make_shared<RecordingDevice>("030");
    // By the time this returns, the old thread has ended and the old device is disconnected, so
    // the two do not serve the id at the same time.
    EXPECT_TRUE(dm->registerDevice("030", second));
    EXPECT_EQ(first->loopsEnded, 1);
    EXPECT_EQ(first->disconnects, 1);
    EXPECT_FALSE(dm->hasRunningThread("030"));
    EXPECT_EQ(dm->getDevice("030"), second);
    dm->tickAll();
    EXPECT_EQ(first->ticks, 0);
    EXPECT_EQ(second->ticks, 1);
    // The first device registered again (under another id) is ticked again.
    EXPECT_TRUE(dm->registerDevice("031", first));
    dm->tickAll();
    EXPECT_EQ(first->ticks, 1);
}

TEST_F(DeviceManagerTest, ClosingOneThreadDeviceWhileRunningLeavesTheOthers) {
    auto a = std::make_shared<PollingDevice>("040");
    auto b = std::make_shared<PollingDevice>("041");
    dm->registerDevice("040", a);
    dm->registerDevice("041", b);
    dm->startAll();
    waitRunning(*a);
    waitRunning(*b);
    EXPECT_EQ(dm->closeDeviceById("040"), 0);
    EXPECT_EQ(a->loopsEnded, 1);
    EXPECT_EQ(a->closes, 1);
    EXPECT_TRUE(b->running);
    EXPECT_TRUE(dm->getDevice("040"));  // closed, still registered
    EXPECT_EQ(dm->closeDeviceById("nope"), -1);
}

namespace {

// Writes its calls into a list shared by the devices, so the order across devices can be checked
// as well as the order within one.
class UaDevice : public IDeviceOPCUA {
public:
    UaDevice(std::string id, std::vector<std::string>& calls) : IDeviceOPCUA(std::move(id), {}), calls_(calls) {}
    int16_t connect() override { return 0; }
    void disconnect() override { calls_.push_back(getId() + ":disconnect"); }
    int readRegisters(std::shared_ptr<DataBlock>) override { return 0; }
    int writeRegisters(std::shared_ptr<DataBlock>) override { return 0; }
    int getDataTypeSize(int) const override { return 0; }
    int getAddressMode() const override { return 1; }
    int getDeviceCategory() const override { return 4; }
    void addOPCUANodes() override { calls_.push_back(getId() + ":nodes"); }
    void addOPCUAMethods() override { calls_.push_back(getId() + ":methods"); }

private:
    // Refers to a local of the test: the registry must let go of the devices before that list
    // ends, as disconnect() still writes to it.
    std::vector<std::string>& calls_;
};

}  // namespace

TEST_F(DeviceManagerTest, StatusRequestSkipsTheFixedDevices) {
    vexo::testing::MainQueue q;
    for (const char* id : {"000", "001", "002", "003", "100"}) dm->registerDevice(id, std::make_shared<RecordingDevice>(id));
    dm->sendDevicesStatus();
    std::vector<std::string> ids;
    // Field 1 of a status message is the device id; 000, 001 and 003 send none.
    for (const auto& m : q.messages("DEVSTAT")) ids.push_back(vexo::testing::fields(m)[1]);
    EXPECT_EQ(ids, (std::vector<std::string>{"002", "100"}));
    dm->sendDevicesStatus();  // the same messages are still waiting: not queued twice
    EXPECT_EQ(q.messages("DEVSTAT").size(), 2u);
}

TEST_F(DeviceManagerTest, OpcUaDevicesAddNodesThenMethodsAndAreDisconnectedFirstOnStop) {
    std::vector<std::string> calls;
    dm->registerDevice("051", std::make_shared<UaDevice>("051", calls));
    dm->registerDevice("050", std::make_shared<UaDevice>("050", calls));
    dm->registerDevice("049", std::make_shared<RecordingDevice>("049"));
    dm->initOPCUANodes();
    EXPECT_EQ(calls, (std::vector<std::string>{"050:nodes", "050:methods", "051:nodes", "051:methods"}));
    calls.clear();
    dm->stopAll(false);
    // Disconnected before any device is closed, then again when closed.
    EXPECT_EQ(calls, (std::vector<std::string>{"050:disconnect", "051:disconnect", "050:disconnect", "051:disconnect"}));
}

TEST_F(DeviceManagerTest, ConnectionStateIsMirroredIntoTheSystemBlock) {
    vexo::testing::MainQueue q;
    ConfigManager::getInstance()->setSystemDatablockActive(true);
    DataManager::getInstance()->clearDataBlocks();
    auto sysDevice = std::make_shared<RecordingDevice>("000");
    auto sys = std::make_shared<DataBlock>("SYSTEM", "SYSTEM", "SYSTEM", 0, sysDevice);
    // The variable must carry the name the device reports as its active variable, alias plus
    // ".ACTIVE", as that name is how the state finds its bit.
    sys->addData("PRESS1.ACTIVE", BOOL, 1, 1, false, "", 1000, 1, "");
    DataManager::getInstance()->addDataBlock(sys);
    // Not registered: setConnected() alone mirrors the state.
    RecordingDevice press("020");
    press.setAlias("PRESS1");
    EXPECT_EQ(press.getActiveVariableName(), "PRESS1.ACTIVE");
    press.setConnected(true);
    EXPECT_TRUE(sys->getData("PRESS1.ACTIVE")->getBit(0));
    press.setConnected(false);
    EXPECT_FALSE(sys->getData("PRESS1.ACTIVE")->getBit(0));
    RecordingDevice noAlias("021");
    noAlias.setConnected(true);  // no alias: nothing to mirror, status only
    EXPECT_FALSE(sys->getData("PRESS1.ACTIVE")->getBit(0));
    DataManager::getInstance()->clearDataBlocks();
}

// At a reload the old blocks stay in the data memory for a while after their devices
// were dropped, and an expression or an OPC UA client may still write them: such a
// write records nothing, so the dropped device and its blocks do not keep each other.
TEST_F(DeviceManagerTest, DroppedDeviceRecordsNoBlockAndIsFreed) {
    auto device = std::make_shared<RecordingDevice>("020");
    std::weak_ptr<IDevice> watch = device;
    auto block = std::make_shared<DataBlock>("B20", "1", "B20", 0, device);
    block->addData("X", WORD, 1, 1, false, "", 1000, 1, "");
    dm->registerDevice("020", device);
    dm->startAll();
    // Now the device lists the block and the block holds the device; while both references stand,
    // neither can be freed by counting.
    block->submitToDevice();
    EXPECT_EQ(device->getChangedBlocks().size(), 1u);

    dm->stopAll(true);
    EXPECT_TRUE(device->getChangedBlocks().empty());
    block->getData("X")->setWord(7);
    block->submitToDevice();
    EXPECT_TRUE(device->getChangedBlocks().empty());

    // With the list empty, dropping the block releases its reference to the device, and the device
    // goes with it.
    device.reset();
    block.reset();
    EXPECT_TRUE(watch.expired()) << "device and block hold each other";

    // A device registered again records its blocks again.
    auto again = std::make_shared<RecordingDevice>("021");
    auto b2 = std::make_shared<DataBlock>("B21", "1", "B21", 0, again);
    dm->registerDevice("021", again);
    dm->stopAll(false);
    dm->registerDevice("021", again);
    b2->submitToDevice();
    EXPECT_EQ(again->getChangedBlocks().size(), 1u);
    // Breaks the same circle again before the local references end.
    again->clearChangedBlocks();
}

// A reload on another thread (as a received configuration does on the WebSocket
// thread) while the main loop ticks: no device is ticked after it was dropped.
TEST_F(DeviceManagerTest, ReloadWhileTheMainLoopTicks) {
    // Counts ticks that come after the test has marked the device as dropped. The flag and the
    // counter are atomic because the main loop thread uses them while the test thread sets the
    // flag.
    class CheckedDevice : public PollingDevice {
    public:
        using PollingDevice::PollingDevice;
        void tick() override {
            if (dropped) ++tickedAfterDrop;
            ++ticks;
        }
        void disconnect() override { ++disconnects; }
        std::atomic<bool> dropped{false};
        std::atomic<int> tickedAfterDrop{0};
    };
    std::atomic<bool> run{true};
    std::thread mainLoop([&] {
        while (run) dm->tickAll();
    });
    std::vector<std::shared_ptr<CheckedDevice>> all;
    for (int round = 0; round < 30; ++round) {
        std::vector<std::shared_ptr<CheckedDevice>> current;
        for (const char* id : {"001", "020", "021", "007"}) {
            // 001 is registered in the first round and survives each stopAll(true), so registering
            // it again would replace it.
            if (round > 0 && std::string(id) == "001") continue;  // the server link stays
            auto d = std::make_shared<CheckedDevice>(id, std::string(id) == "021");
            dm->registerDevice(id, d);
            current.push_back(d);
        }
        dm->startAll();
        dm->stopAll(true);
        // Set after stopAll() has returned: a tick during the reload is allowed, one after it is
        // counted.
        for (auto& d : current)
            if (d->getId() != "001") d->dropped = true;
        // Keeps all 91 devices alive, 4 from the first round and 3 from each of the other 29, so
        // the counters can be read at the end.
        all.insert(all.end(), current.begin(), current.end());
    }
    run = false;
    mainLoop.join();
    for (const auto& d : all) {
        EXPECT_EQ(d->tickedAfterDrop, 0) << d->getId();
        if (d->getId() != "001") {
            EXPECT_FALSE(dm->hasRunningThread(d->getId()));
        }
    }
    EXPECT_TRUE(dm->getDevice("001"));
}

TEST_F(DeviceManagerTest, ProductionThreadStartsWithTheDevicesAndIsAlwaysJoined) {
    int starts = 0, joins = 0;
    // Both callbacks count in local variables by reference, so they must be removed at the end,
    // before TearDown() calls stopAll() again.
    dm->setProductionThread([&] { ++starts; }, [&] { ++joins; });
    ConfigManager::getInstance()->setProductionActive(true);
    dm->startAll();
    EXPECT_EQ(starts, 1);
    // The configuration changed meanwhile: the running thread is still joined.
    ConfigManager::getInstance()->setProductionActive(false);
    // The join depends on the thread having been started, not on the current setting.
    dm->stopAll(true);
    EXPECT_EQ(joins, 1);
    dm->startAll();
    EXPECT_EQ(starts, 1);
    dm->stopAll(false);
    dm->setProductionThread({}, {});
}
