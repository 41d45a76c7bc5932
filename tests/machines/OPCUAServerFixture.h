#pragma once
// A running embedded OPC UA server on a free loopback port, with a read-only
// block "RBLK" and a writable block "WBLK" assigned to the server device "011",
// one item of every DataType each, and a memory queue "001".
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "data/DataBlock.h"
#include "data/DataManager.h"
#include "data/MaintenanceManager.h"
#include "core/ConfigManager.h"
#include "core/Log.h"
#include "link/QueueManager.h"
#include "machines/DeviceManager.h"
#include "machines/OPCUAServerDevice.h"
#include "machines/OPCUATestClient.h"

namespace vexo::test {

// Item name of the given type in a block: "<prefix>_<code>".
inline std::string itemName(const std::string& prefix, int code) { return prefix + "_" + std::to_string(code); }

class OPCUAServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        SetReportingLevel(logERROR);
        port = freeLoopbackPort();
        ::setenv("VEXO_OPCUA_PORT", std::to_string(port).c_str(), 1);
        ::setenv("VEXO_OPCUA_HOST", "127.0.0.1", 1);
        OPCUAServerDevice::setRetryInterval(std::chrono::milliseconds(0));
        QueueManager::getInstance()->addDefaultMemoryQueue();
        device = std::make_shared<OPCUAServerDevice>("011", ConnectionParams{});
        DeviceManager::getInstance()->registerDevice("011", device);
        readBlock = makeBlock("RBLK", "R", false);
        writeBlock = makeBlock("WBLK", "W", true);
    }

    void TearDown() override {
        // A due publish pass empties the device's changed blocks (which hold the
        // blocks, which hold the device).
        if (device->isConnected()) {
            device->setClock([] { return IDevice::Clock::now() + std::chrono::hours(1); });
            device->tick();
        }
        device->disconnect();
        DeviceManager::getInstance()->stopAll(false);
        DataManager::getInstance()->clearDataBlocks();
        MaintenanceManager::getInstance()->clear();
        QueueManager::getInstance()->closeAll();
        ConfigManager::getInstance()->resetToDefaults();
    }

    std::shared_ptr<DataBlock> makeBlock(const std::string& name, const std::string& prefix, bool writable,
                                         std::shared_ptr<IDevice> owner = nullptr) {
        auto block = std::make_shared<DataBlock>(name, name, name, 0, owner ? owner : device);
        block->setWritable(writable ? 1 : 0);
        for (int code = 0; code <= 16; ++code)
            block->addData(itemName(prefix, code), code, 1, 1, false, "", 1000, 1,
                           "Item " + itemName(prefix, code));
        DataManager::getInstance()->addDataBlock(block);
        return block;
    }

    std::vector<std::string> drainQueue() {
        std::vector<std::string> out;
        auto queue = QueueManager::getInstance()->getQueue("001");
        while (queue && queue->getQueueSize() > 0) {
            out.push_back(queue->front());
            queue->dequeue();
        }
        return out;
    }

    static UA_NodeId node(const std::string& id, UA_UInt16 ns = 1) {
        return UA_NODEID_STRING(ns, const_cast<char*>(id.c_str()));
    }

    uint16_t port = 0;
    std::shared_ptr<OPCUAServerDevice> device;
    std::shared_ptr<DataBlock> readBlock;
    std::shared_ptr<DataBlock> writeBlock;
};

}  // namespace vexo::test
