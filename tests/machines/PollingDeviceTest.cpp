// The polling runtime with a scripted protocol: what it does whatever the connector.
// The Modbus tests run the same runtime against a real server.
#include "machines/PollingDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "DeviceTestSupport.h"
#include "core/ConfigManager.h"
#include "data/DataBlock.h"
#include "data/DataManager.h"
#include "machines/DeviceManager.h"
#include "machines/DeviceSettings.h"
#include "machines/ModBusDevice.h"

using namespace vexo;
using namespace vexo::testing;
using namespace std::chrono_literals;

namespace {

// A machine that refuses every connection.
class RefusingDevice : public PollingDevice {
public:
    explicit RefusingDevice(std::string id, bool threaded = true)
        : PollingDevice(std::move(id), DeviceContext::process()), threaded_(threaded) {}
    ~RefusingDevice() override { shutdown(); }
    bool hasOwnThread() const override { return threaded_; }
    int getDataTypeSize(int) const override { return 1; }
    int getAddressMode() const override { return 0; }
    int getDeviceCategory() const override { return 0; }

    std::atomic<int> opens{0};

protected:
    IoResult openLink(bool) override {
        ++opens;
        return IoResult::lost("connection refused");
    }
    void closeLink() override {}
    IoResult readBlock(const PolledBlock&, BlockBuffer&) override { return IoResult::lost("no link"); }
    bool storeBlock(const PolledBlock&, const BlockBuffer&) override { return false; }
    void encodeBlock(const DataBlock&, BlockBuffer&) override {}
    IoResult writeBlock(const DataBlock&, const BlockBuffer&) override { return IoResult::lost("no link"); }

private:
    bool threaded_;
};

}  // namespace

// With no pause between polls, a refused connect still waits the reconnect pause
// before the next attempt instead of spinning; the stop ends that pause at once.
TEST(PollingDeviceTest, RefusedConnectNeverSpinsAndTheStopEndsThePause) {
    MainQueue q;
    ConfigManager::getInstance()->resetToDefaults();
    auto device = std::make_shared<RefusingDevice>("070");
    auto block = std::make_shared<DataBlock>("P1", "0", "P1", 0, device);
    block->addData("W", WORD, 1, 1, false, "", 1000, 1, "");
    DataManager::getInstance()->addDataBlock(block);
    device->setPollPeriod(0ms);
    device->setReconnectPause(std::chrono::hours(1));
    auto dm = DeviceManager::getInstance();
    dm->registerDevice("070", device);
    dm->startAll();
    for (int i = 0; i < 5000 && device->opens == 0; ++i) std::this_thread::sleep_for(1ms);
    // A loop that spun would try again many times while this waits.
    for (int i = 0; i < 200 && device->opens < 2; ++i) std::this_thread::sleep_for(1ms);
    dm->stopAll(false);
    EXPECT_EQ(device->opens, 1);
    EXPECT_FALSE(dm->hasRunningThread("070"));
    EXPECT_EQ(device->getLastError(), "connection refused");
    device->clearChangedBlocks();
    DataManager::getInstance()->clearDataBlocks();
}

// Each connector reads its own keys, with its own defaults; numbers are read as the C
// library reads them and a later entry of a key wins.
TEST(PollingDeviceTest, ModbusKeysReachItsParams) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> entries;
        std::string ip;
        int port, slot;
    } cases[] = {
        {{}, "", 0, 0},
        {{{"IP", "10.0.0.5"}, {"PORT", " 1502"}, {"SLOT", "3x"}}, "10.0.0.5", 1502, 3},
        {{{"IP", "a"}, {"IP", "COM2"}, {"PORT", "9600"}, {"RACK", "4"}}, "COM2", 9600, 0},
        {{{"PORT", "99999999999"}, {"SLOT", "x"}}, "", 2147483647, 0},
    };
    for (const auto& c : cases) {
        DeviceSettings s;
        for (const auto& [k, v] : c.entries) s.add(k, v);
        auto p = ModbusParams::fromSettings(s);
        EXPECT_EQ(p.ip, c.ip);
        EXPECT_EQ(p.port, c.port) << c.ip;
        EXPECT_EQ(p.slot, c.slot) << c.ip;
    }
}

// A connector without a thread of its own is read block by block by the main loop's
// read pass: a refused connect is tried once, not once per block and pass, until the
// reconnect pause has passed.
TEST(PollingDeviceTest, ReadPassRetriesARefusedConnectOnlyAfterThePause) {
    MainQueue q;
    ConfigManager::getInstance()->resetToDefaults();
    ManualClock clock;
    auto device = std::make_shared<RefusingDevice>("071", false);
    device->setClock(clock.function());
    for (const char* id : {"R1", "R2", "R3"}) {
        auto b = std::make_shared<DataBlock>(id, "0", id, 0, device);
        b->addData("W", WORD, 1, 1, false, "", 1000, 1, "");
        DataManager::getInstance()->addDataBlock(b);
    }
    auto data = DataManager::getInstance();
    data->readRegisters();
    data->readRegisters();
    EXPECT_EQ(device->opens, 1);
    clock.advance(100ms);
    data->readRegisters();
    EXPECT_EQ(device->opens, 2);
    EXPECT_EQ(q.messages("DEVSTAT").size(), 1u) << "one status message for the outage";
    device->clearChangedBlocks();
    data->clearDataBlocks();
}
