/*
 * Gives the data tests a device that only records calls, and a fixture that puts the process-wide
 * singletons into a known state before and after each test. A test builds blocks with makeBlock,
 * gets further devices from newDevice, and reads the device's counters to see what a pass did.
 * Blocks and devices hold each other through shared pointers once a block is submitted, so
 * TearDown first empties the devices' lists and then the registry. A subclass that overrides
 * TearDown must call this one.
 */
#pragma once
// Shared fixture of the data-memory tests: a recording device, an empty data memory,
// default configuration, a manual clock, and a capture of queue "001".
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/ConfigManager.h"
#include "data/DataBlock.h"
#include "data/DataClock.h"
#include "data/DataManager.h"
#include "link/QueueManager.h"
#include "link/QueueMemory.h"
#include "machines/DeviceManager.h"
#include "machines/IDevice.h"

namespace vexo::testing {

class MemoryDevice : public IDevice {
public:
    explicit MemoryDevice(std::string id, int typeSize = -1, bool ownThread = false)
        : IDevice(std::move(id)), typeSize_(typeSize), ownThread_(ownThread) {}
    int16_t connect() override { return 0; }
    void disconnect() override {}
    int readRegisters(std::shared_ptr<DataBlock> block) override {
        ++reads;
        if (block) readBlocks.push_back(block->getId());
        return 0;
    }
    int writeRegisters(std::shared_ptr<DataBlock> block) override {
        ++writes;
        // Stands for a device that has done its writing. With clearOnWrite off the block stays
        // modified, so the next write pass hands it over again.
        if (block && clearOnWrite) block->clearModified();
        return 0;
    }
    int getDataTypeSize(int type) const override {
        // A size of 0 or more replaces the size of every type; the default of -1 falls back to the
        // internal sizes.
        return typeSize_ >= 0 ? typeSize_ : internalDataTypeSize(type);
    }
    int getAddressMode() const override { return 1; }
    int getDeviceCategory() const override { return 0; }
    bool hasOwnThread() const override { return ownThread_; }
    // Breaks the device -> block -> device cycle a publish pass would end.
    void dropChanged() {
        // Blocks can be submitted from another thread at the same time, so the list is only
        // touched under the lock.
        std::lock_guard<std::mutex> lock(stateMutex);
        changedBlocks.clear();
    }

    // Atomic because a test may run a pass on one thread and look at the counters from another.
    std::atomic<int> reads{0}, writes{0};
    std::vector<std::string> readBlocks;
    bool clearOnWrite = true;

private:
    int typeSize_;
    bool ownThread_;
};

class DataMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The singletons live as long as the process, so settings, blocks and devices from an
        // earlier test are removed before the new device is made.
        ConfigManager::getInstance()->resetToDefaults();
        DataManager::getInstance()->clearDataBlocks();
        for (const auto& d : DeviceManager::getInstance()->getDevices())
            DeviceManager::getInstance()->unregisterDevice(d);
        // From here time stands still until a test calls advance. Starting at 1000 hours leaves
        // room for moments before the start.
        DataClock::setManual(DataClock::SteadyTime(std::chrono::hours(1000)), 1700000000);
        device = std::make_shared<MemoryDevice>("010");
    }
    void TearDown() override {
        for (auto& d : devices) d->dropChanged();
        device->dropChanged();
        DataManager::getInstance()->clearDataBlocks();
        for (const auto& d : DeviceManager::getInstance()->getDevices())
            DeviceManager::getInstance()->unregisterDevice(d);
        QueueManager::getInstance()->closeAll();
        // A test that follows without this fixture must not find the clock stopped.
        DataClock::useRealClocks();
    }

    // Registers a memory queue "001" and returns it.
    std::shared_ptr<QueueMemory> useQueue() {
        auto queue = std::make_shared<QueueMemory>("001");
        QueueManager::getInstance()->addQueue("001", queue);
        return queue;
    }

    std::shared_ptr<DataBlock> makeBlock(const std::string& name, std::shared_ptr<IDevice> dev = nullptr) {
        // Uses one text as id, db and name, so lookups by id and by name agree. The block is not
        // registered; a test that needs it in the registry calls addDataBlock itself.
        return std::make_shared<DataBlock>(name, name, name, 0, dev ? dev : device);
    }

    // Creates a device the fixture cleans up after the test.
    std::shared_ptr<MemoryDevice> newDevice(const std::string& id, int typeSize = -1, bool ownThread = false) {
        devices.push_back(std::make_shared<MemoryDevice>(id, typeSize, ownThread));
        // The device is kept for the clean-up only. It is not entered in the DeviceManager, which
        // a test does itself where it matters.
        return devices.back();
    }

    std::shared_ptr<MemoryDevice> device;
    std::vector<std::shared_ptr<MemoryDevice>> devices;
};

}  // namespace vexo::testing
