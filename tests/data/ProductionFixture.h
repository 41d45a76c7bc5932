/*
 * Lets tests run the production code without a device and without waiting: time moves only through
 * advance(), device calls do nothing, and results are read back with drain() and logCount().
 * Configuration, queues, data blocks and machine state are shared by the process, so SetUp() puts
 * them into a known state and TearDown() detaches what refers to the test object. The order in
 * SetUp() matters, because the machine-state items are looked up in a block that must be
 * registered first. A test calls makeProductionBlock() before it touches `status`.
 */
#pragma once
// Shared set-up of the machine state machine and production thread tests: a manual
// clock, a memory queue "001" to read the queued texts from, a SYSTEM block with the
// machine-state items, and a PRODUCTION block whose status byte the tests drive.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/ConfigManager.h"
#include "core/Log.h"
#include "data/Data.h"
#include "data/DataBlock.h"
#include "data/DataManager.h"
#include "data/MachineBoard.h"
#include "data/ProductionManager.h"
#include "link/IQueue.h"
#include "link/QueueManager.h"
#include "link/QueueMemory.h"
#include "machines/IDevice.h"
#include "support/LogCapture.h"

namespace vexo::test {

// A device that does nothing; it only gives blocks an id.
class ProductionFakeDevice : public IDevice {
public:
    explicit ProductionFakeDevice(std::string id) : IDevice(std::move(id)) {}
    int16_t connect() override { return 0; }
    void disconnect() override {}
    // Reading leaves the block untouched, so the values a test puts into its items stay until the
    // test changes them.
    int readRegisters(std::shared_ptr<DataBlock>) override { return 0; }
    int writeRegisters(std::shared_ptr<DataBlock>) override { return 0; }
    int getDataTypeSize(int) const override { return 1; }
    int getAddressMode() const override { return 0; }
    int getDeviceCategory() const override { return 0; }
};

// Type codes of the items used here.
inline constexpr int kBool = 0;
inline constexpr int kByte = 1;
inline constexpr int kWord = 2;
inline constexpr int kDWord = 3;
inline constexpr int kString = 11;

// 2023-11-14 22:13:20.000 UTC.
inline constexpr std::int64_t kT0 = 1700000000000;

class ProductionFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The capture starts before everything else and at debug level, so logCount() also sees
        // debug lines and lines written during set-up.
        log = std::make_unique<LogCapture>(logDEBUG);
        MachineClock clock;
        // Both lambdas read the members at each call, so advance() takes effect at once. They
        // refer to this object and must be replaced before it goes away.
        clock.systemMillis = [this] { return systemMs; };
        clock.steadyNow = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(steadyMs)); };
        MachineBoard::setClock(clock);

        auto config = ConfigManager::getInstance();
        // The reset comes before the setters, which it would otherwise undo.
        config->resetToDefaults();
        config->setSerialNumber("SN1");
        config->setSystemDatablockActive(true);

        auto qm = QueueManager::getInstance();
        qm->closeAll();
        // The test keeps its own pointer, so it can remove the queue from the manager with
        // closeAll() and later add the same object again.
        queue = std::make_shared<QueueMemory>("001");
        qm->addQueue("001", queue);

        auto dm = DataManager::getInstance();
        dm->clearDataBlocks();
        systemDevice = std::make_shared<ProductionFakeDevice>("000");
        auto system = std::make_shared<DataBlock>("SYSTEM", "SYSTEM", "SYSTEM", 0, systemDevice);
        system->addData("CADENCE", kDWord, 1, 1, false, "", 1000, 1, "");
        system->addData("IN_CYCLE", kBool, 1, 1, false, "", 1000, 1, "");
        system->addData("IN_IDLE", kBool, 1, 1, false, "", 1000, 1, "");
        system->addData("IN_EMERGENCY", kBool, 1, 1, false, "", 1000, 1, "");
        dm->addDataBlock(system);

        manager = ProductionManager::getInstance();
        manager->resetForTest();
        // item() searches the registered blocks, so this has to follow addDataBlock(system);
        // earlier it would pass null pointers.
        MachineBoard::setMachineStateItems(item("SYSTEM", "IN_CYCLE"), item("SYSTEM", "IN_IDLE"),
                                           item("SYSTEM", "IN_EMERGENCY"));
    }

    void TearDown() override {
        // The items are detached from the machine state before the block that holds them is
        // cleared.
        MachineBoard::setMachineStateItems(nullptr, nullptr, nullptr);
        DataManager::getInstance()->clearDataBlocks();
        QueueManager::getInstance()->closeAll();
        // The test clock reads members of this object, so the real clock is put back while the
        // object still exists.
        MachineBoard::setClock(MachineClock::real());
        log.reset();
    }

    // Creates the PRODUCTION block on a device of the given id, with PRODUCTION_STATUS
    // (a BYTE, so the tests set its bits) and the optional number items.
    void makeProductionBlock(const std::string& deviceId = "010", bool withNumbers = true) {
        productionDevice = std::make_shared<ProductionFakeDevice>(deviceId);
        auto block = std::make_shared<DataBlock>("PRODUCTION", "PRODUCTION", "PRODUCTION", 0, productionDevice);
        block->addData("PRODUCTION_STATUS", kByte, 1, 1, false, "", 1000, 1, "");
        // Without the number items a test can add its own under the same names, for instance as
        // strings.
        if (withNumbers) {
            block->addData("PRODUCTION_COUNT", kWord, 1, 1, false, "", 1000, 1, "");
            block->addData("STOP_TYPE", kWord, 1, 1, false, "", 1000, 1, "");
            block->addData("PRODUCTION_SIDE", kWord, 1, 1, false, "", 1000, 1, "");
        }
        DataManager::getInstance()->addDataBlock(block);
        status = block->getData("PRODUCTION_STATUS");
    }

    // Gives null when the block does not exist, so a caller that uses the result directly needs
    // the block to be registered.
    std::shared_ptr<Data> item(const std::string& block, const std::string& name) {
        auto b = DataManager::getInstance()->getDataBlock(block);
        return b ? b->getData(name) : nullptr;
    }

    // A missing item reads as false, the same as a cleared bit.
    bool itemBit(const std::string& name) {
        auto i = item("SYSTEM", name);
        return i && i->getBit(0);
    }

    // Moves both clocks.
    void advance(std::int64_t ms) {
        systemMs += ms;
        steadyMs += ms;
    }

    // The texts queued since the last call, oldest first.
    std::vector<std::string> drain() {
        // Reads the memory queue made in SetUp(), whatever queue is registered as "001" at the
        // time.
        std::vector<std::string> out;
        while (queue->getQueueSize() > 0) {
            out.push_back(queue->front());
            queue->dequeue();
        }
        return out;
    }

    // Counts lines containing the text anywhere, over the whole test so far. A short text also
    // matches longer lines that contain it.
    int logCount(const std::string& text) {
        int n = 0;
        for (const auto& l : log->lines())
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }

    std::int64_t systemMs = kT0;
    // Starts far from kT0, so the two clocks cannot be mistaken for each other although advance()
    // moves them equally.
    std::int64_t steadyMs = 1'000'000;
    std::shared_ptr<QueueMemory> queue;
    std::shared_ptr<ProductionFakeDevice> systemDevice;
    std::shared_ptr<ProductionFakeDevice> productionDevice;
    // Null until makeProductionBlock() has run.
    std::shared_ptr<Data> status;
    std::shared_ptr<ProductionManager> manager;
    std::unique_ptr<LogCapture> log;
};

}  // namespace vexo::test
