#pragma once
// Shared pieces of the PLC connector tests: a fixture base that clears the data memory
// and the configuration, makes blocks of a device, and reads the DEVSTAT states and
// texts the device reported.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DeviceTestSupport.h"
#include "core/ConfigManager.h"
#include "core/PackedText.h"
#include "data/DataBlock.h"
#include "data/DataManager.h"
#include "machines/DeviceManager.h"

namespace vexo::testing {

struct ItemDef {
    std::string name;
    int type;
    int bitEndian = 1;
    int count = 1;
};

class PlcDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ConfigManager::getInstance()->resetToDefaults();
        DataManager::getInstance()->clearDataBlocks();
    }
    void TearDown() override {
        DeviceManager::getInstance()->stopAll(false);
        for (auto& d : devices_) d->clearChangedBlocks();
        DataManager::getInstance()->clearDataBlocks();
    }
    void track(std::shared_ptr<IDevice> device) { devices_.push_back(std::move(device)); }
    // A tracked connector `id` with the params, reconnecting without a pause.
    template <class Device, class Params>
    std::shared_ptr<Device> makeConnector(const std::string& id, Params params) {
        auto d = std::make_shared<Device>(id, std::move(params));
        d->setReconnectPause(std::chrono::milliseconds(0));
        track(d);
        return d;
    }

    std::shared_ptr<DataBlock> makeBlock(const std::shared_ptr<IDevice>& device, const std::string& id,
                                         const std::string& db, const std::vector<ItemDef>& items,
                                         bool writable = false) {
        auto b = std::make_shared<DataBlock>(id, db, id, 0, device);
        for (const auto& i : items) b->addData(i.name, i.type, i.bitEndian, i.count, false, "", 1000, 1, "");
        b->setWritable(writable ? 1 : 0);
        DataManager::getInstance()->addDataBlock(b);
        return b;
    }

    // Waits for the condition with a generous deadline (the machine may be loaded).
    static bool eventually(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // The device's own thread, started through the registry, against a live peer:
    //  - it polls `read` until its (WORD) item holds `expected`;
    //  - writes of `write`'s (WORD) item from this thread run beside the poll and each
    //    reaches the peer (`atPeer`);
    //  - `replacement`, registered under the same id while the thread runs, takes its
    //    place (the first thread is joined first) and polls the same blocks;
    //  - stopAll ends the thread and leaves the device disconnected.
    void pollsInItsThreadBesideWritesAndIsReplaced(const std::string& id, const std::shared_ptr<IDevice>& first,
                                                   const std::shared_ptr<IDevice>& replacement,
                                                   const std::shared_ptr<DataBlock>& read, uint16_t expected,
                                                   const std::shared_ptr<DataBlock>& write,
                                                   const std::function<uint16_t()>& atPeer) {
        auto writesReachThePeer = [&](const std::shared_ptr<IDevice>& device, uint16_t from, uint16_t to) {
            for (uint16_t v = from; v <= to; ++v) {
                write->getItems().front()->setWord(v);
                ASSERT_EQ(device->writeRegisters(write), 0);
                ASSERT_EQ(atPeer(), v);
            }
        };
        auto dm = DeviceManager::getInstance();
        dm->registerDevice(id, first);
        dm->startAll();
        ASSERT_TRUE(dm->hasRunningThread(id));
        ASSERT_TRUE(eventually([&] { return read->getItems().front()->getWord() == expected; }));
        writesReachThePeer(first, 1, 50);
        if (::testing::Test::HasFatalFailure()) return;

        ASSERT_TRUE(dm->registerDevice(id, replacement));
        EXPECT_FALSE(dm->hasRunningThread(id));
        EXPECT_FALSE(first->isConnected());
        read->getItems().front()->setWord(0);
        ASSERT_EQ(dm->connectDevice(replacement), 0);
        ASSERT_TRUE(dm->hasRunningThread(id));
        ASSERT_TRUE(eventually([&] { return read->getItems().front()->getWord() == expected; }));
        writesReachThePeer(replacement, 100, 120);
        if (::testing::Test::HasFatalFailure()) return;

        dm->stopAll(false);  // the loop's pause is woken by the stop
        EXPECT_FALSE(dm->hasRunningThread(id));
        EXPECT_FALSE(replacement->isConnected());
    }

    // (state, text) of every DEVSTAT message of the device, oldest first.
    std::vector<std::pair<std::string, std::string>> devstats(const std::string& id) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& m : q.messages("DEVSTAT")) {
            auto f = fields(m);
            if (f.size() > 4 && f[1] == id) out.emplace_back(f[3], unpacked(f[4]));
        }
        return out;
    }

    // The text of a packed field ("VEXOSTR_" + Base64 of the compressed text).
    static std::string unpacked(const std::string& field) {
        const std::string prefix = "VEXOSTR_";
        if (field.rfind(prefix, 0) != 0) return field;
        return decompressString(base64Decode(field.substr(prefix.size())));
    }

    MainQueue q;

private:
    std::vector<std::shared_ptr<IDevice>> devices_;
};

}  // namespace vexo::testing
