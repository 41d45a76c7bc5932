#include "machines/DeviceManager.h"

#include <gtest/gtest.h>

#include <thread>

#include "machines/FakeDevices.h"

using namespace vexo;
using vexo::testing::PollingDevice;
using vexo::testing::RecordingDevice;

namespace {

// Every test runs in its own process (ctest), but the registry is process-wide:
// leave it empty for the next test in the same process.
class DeviceManagerTest : public ::testing::Test {
protected:
    void TearDown() override { DeviceManager::getInstance()->stopAll(false); }
    std::shared_ptr<DeviceManager> dm = DeviceManager::getInstance();
};

void waitRunning(const PollingDevice& d) {
    for (int i = 0; i < 2000 && !d.running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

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
    dm->startAll();
    EXPECT_TRUE(dm->isRecordedConnected("011"));
    EXPECT_FALSE(dm->isRecordedConnected("010"));
    EXPECT_EQ(dm->connectDevice(nullptr), -1);
}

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
    EXPECT_TRUE(dm->registerDevice("030", second));
    EXPECT_EQ(first->loopsEnded, 1);
    EXPECT_EQ(first->disconnects, 1);
    EXPECT_FALSE(dm->hasRunningThread("030"));
    EXPECT_EQ(dm->getDevice("030"), second);
    dm->tickAll();
    EXPECT_EQ(first->ticks, 0);
    EXPECT_EQ(second->ticks, 1);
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
