#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "DataFixture.h"
#include "data/ExpressionEngine.h"
#include "data/ExpressionManager.h"

namespace vexo {
namespace {

using testing::DataMemoryTest;

// Device threads store values, the expression thread evaluates and copies back, the
// main loop reads, publishes and reads text forms, and the memory is reloaded, all at
// once. The test passes when nothing crashes, every thread ends and the last values
// are consistent (the ThreadSanitizer run checks the locking).
class DataConcurrencyTest : public DataMemoryTest {
protected:
    void TearDown() override {
        ExpressionManager::getInstance()->clear();
        DataMemoryTest::TearDown();
    }
    std::shared_ptr<DataBlock> buildBlock(const std::shared_ptr<IDevice>& dev) {
        auto block = std::make_shared<DataBlock>("B", "B", "B", 0, dev);
        block->addData("IN", DWORD, 1, 1, false, "", 1000, 1, "");
        block->addData("OUT", DWORD, 1, 1, false, "", 1000, 1, "");
        block->addData("TXT", STRING, 1, 8, false, "", 1000, 1, "");
        block->addData("D", DOUBLE, 1, 1, false, "", 1000, 1, "");
        block->setWritable(1);
        return block;
    }
};

TEST_F(DataConcurrencyTest, DevicesExpressionsMainLoopAndReloadTogether) {
    DataClock::useRealClocks();
    auto& data = *DataManager::getInstance();
    auto& manager = *ExpressionManager::getInstance();
    data.addDataBlock(buildBlock(device));
    manager.addExpression("E1", 0, "", "B.OUT := B.IN * 2; B.TXT := 'v;1'; B.D := B.D + 0.5;", "", "");
    manager.start();

    std::atomic<bool> done{false};
    std::atomic<int> writerRounds{0};
    std::thread writer([&] {
        for (uint32_t i = 0; i < 20000; ++i) {
            if (auto block = data.getDataBlock("B")) {
                if (auto in = block->getData("IN")) {
                    if (in->setDWord(i)) {
                        block->setModified();
                        block->submitToDevice();
                    }
                }
            }
            ++writerRounds;
        }
    });
    std::thread mainLoop([&] {
        while (!done) {
            data.readRegisters();
            for (const auto& block : data.getDataBlocks()) {
                block->evaluateSendCondition();
                for (const auto& item : block->getItems()) (void)item->toString();
                block->markSent();
                block->clearModified();
            }
            device->dropChanged();
        }
    });
    std::thread reloader([&] {
        for (int i = 0; i < 20; ++i) {
            data.clearDataBlocks();
            data.addDataBlock(buildBlock(device));
            std::this_thread::yield();
        }
    });
    writer.join();
    reloader.join();
    done = true;
    mainLoop.join();
    manager.stop();

    // After everything stopped, one more turn makes the block consistent again.
    auto block = data.getDataBlock("B");
    ASSERT_NE(block, nullptr);
    block->getData("IN")->setDWord(21);
    manager.runTurn();
    EXPECT_EQ(block->getData("OUT")->getDWord(), 42u);
    EXPECT_EQ(block->getData("TXT")->getString(), "v??1");
    EXPECT_EQ(writerRounds.load(), 20000);
}

}  // namespace
}  // namespace vexo
