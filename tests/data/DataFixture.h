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
        if (block && clearOnWrite) block->clearModified();
        return 0;
    }
    int getDataTypeSize(int type) const override {
        return typeSize_ >= 0 ? typeSize_ : internalDataTypeSize(type);
    }
    int getAddressMode() const override { return 1; }
    int getDeviceCategory() const override { return 0; }
    bool hasOwnThread() const override { return ownThread_; }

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
        ConfigManager::getInstance()->resetToDefaults();
        DataManager::getInstance()->clearDataBlocks();
        DataClock::setManual(DataClock::SteadyTime(std::chrono::hours(1000)), 1700000000);
        device = std::make_shared<MemoryDevice>("010");
    }
    void TearDown() override {
        DataManager::getInstance()->clearDataBlocks();
        DataClock::useRealClocks();
    }

    std::shared_ptr<DataBlock> makeBlock(const std::string& name, std::shared_ptr<IDevice> dev = nullptr) {
        return std::make_shared<DataBlock>(name, name, name, 0, dev ? dev : device);
    }

    std::shared_ptr<MemoryDevice> device;
};

}  // namespace vexo::testing
