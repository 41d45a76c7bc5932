// The gateway board: the cycle filter on a millisecond timeline, and the device on the
// fake board driver with a manual clock (no real GPIO line is ever touched).
#include "machines/VexoBoardDevice.h"

#include <gtest/gtest.h>

#include <thread>

#include "DeviceTestSupport.h"
#include "core/ConfigManager.h"
#include "data/DataBlock.h"
#include "data/DataManager.h"
#include "machines/DeviceManager.h"
#include "support/LogCapture.h"

using namespace vexo;
using namespace vexo::testing;
using namespace std::chrono_literals;
namespace vb = vexo::platform::board;

namespace {

struct Pulse {
    int64_t on, off;  // ms
};
struct Timeline {
    std::vector<int64_t> starts;
    std::vector<std::pair<int64_t, uint32_t>> ends;  // time, count
};

// Steps the filter once per millisecond from 0 to `until` with the input on during
// the pulses; the device was started at time 0.
Timeline run(const std::vector<Pulse>& pulses, int64_t until, BoardCycleFilter::Offsets offsets = {}) {
    BoardCycleFilter filter(0);
    filter.setOffsets(offsets);
    Timeline t;
    for (int64_t now = 1; now <= until; ++now) {
        bool on = false;
        for (const auto& p : pulses) on = on || (now >= p.on && now < p.off);
        auto s = filter.step(on, now);
        if (s.cycleStarted) t.starts.push_back(now);
        if (s.cycleEnded) t.ends.push_back({now, s.count});
    }
    return t;
}

}  // namespace

TEST(BoardCycleFilter, PulsesCyclesAndOffsets) {
    using Ends = std::vector<std::pair<int64_t, uint32_t>>;
    struct Case {
        const char* what;
        std::vector<Pulse> pulses;
        int64_t until;
        std::vector<int64_t> starts;
        Ends ends;
    } cases[] = {
        {"an 80 ms pulse is shorter than the input offset", {{1000, 1080}}, 3000, {}, {}},
        // Accepted at 1100; the cycle starts on the next pass and ends at the first pass
        // with the input off 500 ms after its start.
        {"one pulse, one cycle", {{1000, 1150}}, 3000, {1101}, {{1601, 1}}},
        {"three 150 ms pulses in one cycle", {{1000, 1150}, {1200, 1350}, {1400, 1550}}, 3000, {1101}, {{1601, 3}}},
        {"a pulse that outlasts the start offset ends the cycle when it falls",
         {{1000, 2000}}, 3000, {1101}, {{2000, 1}}},
        // The first cycle is measured from the device's start: a pulse accepted at 200
        // starts the cycle once 500 ms have passed since then.
        {"first cycle waits the end offset from the start", {{100, 300}}, 2000, {500}, {{1000, 1}}},
        // The second pulse is accepted at 1750, 149 ms after the end at 1601: that cycle
        // starts only once the end offset has passed (2101).
        {"the next cycle waits the end offset", {{1000, 1150}, {1650, 1800}}, 4000, {1101, 2101}, {{1601, 1}, {2601, 1}}},
        // A pulse that comes before the cycle could end keeps it going and counts in it.
        {"a pulse before the end counts in the same cycle", {{1000, 1150}, {1600, 1750}}, 4000, {1101}, {{1750, 2}}},
        // Glitches during a cycle: each shorter than the input offset, with short gaps.
        // The filter starts again at every gap, so they never add up to a pulse.
        {"short pulses inside a cycle never add up",
         {{1000, 1150}, {1160, 1220}, {1230, 1290}, {1300, 1360}, {1370, 1430}}, 3000, {1101}, {{1601, 1}}},
    };
    for (const auto& c : cases) {
        auto t = run(c.pulses, c.until);
        EXPECT_EQ(t.starts, c.starts) << c.what;
        EXPECT_EQ(t.ends, c.ends) << c.what;
    }
    // Offsets of the configuration: input 50 ms accepts the 80 ms pulse; start 200 ms
    // ends the cycle 200 ms after it started.
    auto t = run({{1000, 1080}}, 3000, {200, 500, 50});
    EXPECT_EQ(t.starts, std::vector<int64_t>{1051});
    EXPECT_EQ(t.ends, (Ends{{1251, 1}}));
}

// The loop sleeps until the filter's next deadline when no input changes: the deadline
// is the time at which a step with the same input would act.
TEST(BoardCycleFilter, NextDeadlineIsWhenTheNextStepWouldAct) {
    BoardCycleFilter f(0);
    EXPECT_EQ(f.nextDeadline(), std::nullopt) << "idle: only an input change matters";
    f.step(true, 1000);
    EXPECT_EQ(f.nextDeadline(), 1100) << "a held pulse is accepted after the input offset";
    f.step(true, 1100);  // accepted; cycle end still at 0, start due now
    EXPECT_EQ(f.nextDeadline(), 500);
    f.step(true, 1101);  // the cycle starts
    EXPECT_EQ(f.nextDeadline(), std::nullopt) << "a held input ends nothing";
    f.step(false, 1200);
    EXPECT_EQ(f.nextDeadline(), 1601) << "the cycle ends the start offset after it started";
    auto s = f.step(false, 1601);
    EXPECT_TRUE(s.cycleEnded);
    EXPECT_EQ(f.nextDeadline(), std::nullopt);
}

namespace {

class BoardTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto fake = std::make_unique<vb::FakeBoardDriver>();
        driver = fake.get();
        device = std::make_shared<VexoBoardDevice>("005", std::move(fake), images);
        device->setClock(clock.function());
        device->connect();
    }
    void TearDown() override {
        DeviceManager::getInstance()->stopAll(false);
        DataManager::getInstance()->clearDataBlocks();
    }
    std::shared_ptr<DataBlock> makeBlock(const std::vector<std::pair<std::string, int>>& items,
                                         std::shared_ptr<IDevice> owner = nullptr) {
        return addItemBlock("VEXO", "PRODUCTION", owner ? owner : device, items);
    }
    // Runs `ms` passes, one per millisecond, with the cycle input (input 0) as given.
    void hold(const VexoBoardDevice::Layout& layout, bool cycleInput, int ms) {
        driver->setInput(0, cycleInput);
        for (int i = 0; i < ms; ++i) {
            clock.advance(1ms);
            device->pass(layout);
        }
    }

    vb::BoardImages images;
    vb::FakeBoardDriver* driver = nullptr;
    ManualClock clock;
    std::shared_ptr<VexoBoardDevice> device;
};

}  // namespace

TEST_F(BoardTest, ProductionModeCountsPulsesAndRaisesSend) {
    auto b = makeBlock({{"PRODUCTION_STATUS", BYTE}, {"PRODUCTION_COUNT", DWORD}});
    auto status = b->getData("PRODUCTION_STATUS");
    status->setBool(false, 6);  // SEND (forced to read 1, but its stored bit starts clear)
    int result = -1;
    auto layout = device->prepare(nullptr, result);
    ASSERT_TRUE(layout);
    ASSERT_TRUE(layout->production);
    // The side and state inputs follow their positions: EMERG 5, I0 1, I2 3.
    driver->setInputs({0, 1, 0, 1, 0, 1, 0, 0});
    hold(*layout, false, 600);  // past the end offset since the start
    EXPECT_TRUE(status->getBit(5));
    EXPECT_TRUE(status->getBit(1));
    EXPECT_FALSE(status->getBit(2));
    EXPECT_TRUE(status->getBit(3));
    EXPECT_FALSE(status->getBit(0));

    hold(*layout, true, 80);  // too short
    hold(*layout, false, 50);
    EXPECT_EQ(device->filter().count(), 0u);
    for (int pulse = 0; pulse < 3; ++pulse) {
        hold(*layout, true, 150);
        EXPECT_TRUE(status->getBit(0)) << "CYCLE is up once the cycle started";
        hold(*layout, false, 50);
    }
    EXPECT_FALSE(status->getBit(6)) << "no SEND before the cycle ends";
    hold(*layout, false, 500);
    EXPECT_FALSE(status->getBit(0));
    EXPECT_TRUE(status->getBit(6));
    EXPECT_EQ(b->getData("PRODUCTION_COUNT")->getDWord(), 3u);
}

TEST_F(BoardTest, OffsetsComeFromTheConfiguration) {
    auto config = ConfigManager::getInstance();
    const int start = config->getBoardStartOffsetMillis(), end = config->getBoardEndOffsetMillis(),
              input = config->getInputOffsetMillis();
    config->setBoardStartOffsetMillis(200);
    config->setBoardEndOffsetMillis(100);
    config->setInputOffsetMillis(50);
    auto b = makeBlock({{"PRODUCTION_STATUS", BYTE}, {"PRODUCTION_COUNT", DWORD}});
    int result = -1;
    auto layout = device->prepare(nullptr, result);
    config->setBoardStartOffsetMillis(start);
    config->setBoardEndOffsetMillis(end);
    config->setInputOffsetMillis(input);
    ASSERT_TRUE(layout);
    hold(*layout, false, 100);
    hold(*layout, true, 80);  // accepted after 50 ms
    hold(*layout, false, 150);
    EXPECT_TRUE(b->getData("PRODUCTION_STATUS")->getBit(0)) << "the 200 ms start offset has not passed";
    hold(*layout, false, 100);
    EXPECT_FALSE(b->getData("PRODUCTION_STATUS")->getBit(0));
    EXPECT_EQ(b->getData("PRODUCTION_COUNT")->getDWord(), 1u);
}

TEST_F(BoardTest, InputsModeCopiesTheInputsToTheirBits) {
    vexo::test::LogCapture log;
    auto b = makeBlock({{"BOARD_DIGITAL_INPUTS", BYTE}});
    int result = -1;
    auto layout = device->prepare(nullptr, result);
    ASSERT_TRUE(layout);
    EXPECT_FALSE(layout->production);
    EXPECT_TRUE(log.has(logERROR, "VexoBoardDevice DB not found => Switch to BOARDS INPUTS MODE"));
    EXPECT_TRUE(log.has(logDEBUG, "VexoBoardDevice input7Pos 7"));
    driver->setInputs({1, 0, 0, 1, 0, 0, 0, 1});
    device->pass(*layout);
    EXPECT_EQ(b->getData("BOARD_DIGITAL_INPUTS")->getByte(), 0b10001001);
    driver->setInputs({0, 1, 0, 0, 0, 0, 0, 0});
    device->pass(*layout);
    EXPECT_EQ(b->getData("BOARD_DIGITAL_INPUTS")->getByte(), 0b00000010);
}

TEST_F(BoardTest, OutputsFollowTheOutputItem) {
    struct Case {
        int type;
        uint8_t value;
        std::array<uint8_t, 8> outputs;
    } cases[] = {
        {BOOL, 1, {1, 1, 1, 1, 1, 1, 1, 1}},  // one bit drives all eight
        {BOOL, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {BYTE, 0b10100101, {1, 0, 1, 0, 0, 1, 0, 1}},
    };
    for (const auto& c : cases) {
        auto b = makeBlock({{"BOARD_DIGITAL_OUTPUTS", c.type}});
        if (c.type == BOOL) b->getData("BOARD_DIGITAL_OUTPUTS")->setBool(c.value != 0, 0);
        else b->getData("BOARD_DIGITAL_OUTPUTS")->setByte(c.value);
        b->setModified();
        EXPECT_EQ(device->writeRegisters(b), 0);
        EXPECT_EQ(driver->appliedOutputs(), c.outputs);
        for (int k = 0; k < 8; ++k) EXPECT_EQ(images.outputs[k].load(), c.outputs[k]);
        EXPECT_FALSE(b->isModified());
        DataManager::getInstance()->clearDataBlocks();
    }
    vexo::test::LogCapture log;
    auto b = makeBlock({{"OTHER", BYTE}});
    b->setModified();
    EXPECT_EQ(device->writeRegisters(b), 1);
    EXPECT_TRUE(log.has(logERROR, "BOARD_DIGITAL_OUTPUTS DB not found"));
    EXPECT_TRUE(b->isModified());
}

TEST_F(BoardTest, LoopRefusesABlockItCannotUse) {
    struct Case {
        const char* what;
        std::string owner;  // "" = no block
        std::vector<std::pair<std::string, int>> items;
        int result;
        std::vector<std::pair<int, std::string>> lines;
    } cases[] = {
        {"no block", "", {}, -1, {{logDEBUG, "VexoBoardDevice readRegisters NOT USED"}}},
        {"block of device 006", "006", {{"PRODUCTION_STATUS", BYTE}}, -1,
         {{logDEBUG, "VexoBoardDevice DEVICE_IDENTIFIER_QB310<->VEXO incorrect, review configuration"}}},
        {"neither item", "005", {{"OTHER", BYTE}}, 1,
         {{logERROR, "VexoBoardDevice DB not found => Switch to BOARDS INPUTS MODE"},
          {logERROR, "VexoBoardDevice BOARD_DIGITAL_INPUTS not found"}}},
    };
    for (const auto& c : cases) {
        vexo::test::LogCapture log;
        if (!c.owner.empty()) {
            auto owner = c.owner == "005" ? std::static_pointer_cast<IDevice>(device)
                                          : std::make_shared<VexoBoardDevice>(
                                                c.owner, std::make_unique<vb::FakeBoardDriver>(), images);
            makeBlock(c.items, owner);
        }
        EXPECT_EQ(device->readRegisters(nullptr), c.result) << c.what;
        for (const auto& [level, line] : c.lines) EXPECT_TRUE(log.has(level, line)) << c.what << ": " << line;
        DataManager::getInstance()->clearDataBlocks();
    }
    makeBlock({{"PRODUCTION_STATUS", BYTE}});
    device->disconnect();
    EXPECT_EQ(device->readRegisters(nullptr), -1) << "not connected";
}

// The loop sleeps between passes instead of spinning: with a longest wait far longer
// than the test, one pass happens until an input changes, and the stop ends the wait
// at once.
TEST_F(BoardTest, LoopPausesBetweenPassesAndEndsAtStop) {
    auto b = makeBlock({{"BOARD_DIGITAL_INPUTS", BYTE}, {"BOARD_DIGITAL_OUTPUTS", BYTE}});
    driver->setInput(2, true);
    device->setPassPause(std::chrono::hours(1));
    auto dm = DeviceManager::getInstance();
    dm->registerDevice("005", device);
    dm->startAll();
    EXPECT_TRUE(dm->hasRunningThread("005"));
    for (int i = 0; i < 5000 && driver->fillCount() < 1; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // room for a spinning loop to show itself
    EXPECT_EQ(driver->fillCount(), 1);
    EXPECT_EQ(b->getData("BOARD_DIGITAL_INPUTS")->getByte(), 0b100);
    // Writers share the driver with the running loop.
    std::thread writer([&] {
        for (uint8_t v = 1; v <= 20; ++v) {
            b->getData("BOARD_DIGITAL_OUTPUTS")->setByte(v);
            device->writeRegisters(b);
        }
    });
    writer.join();
    EXPECT_EQ(driver->appliedOutputs()[0], 0) << "20 = 0b10100";
    EXPECT_EQ(driver->appliedOutputs()[2], 1);
    // An input change wakes the loop at once for one more pass.
    driver->setInput(2, false);
    for (int i = 0; i < 5000 && driver->fillCount() < 2; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(driver->fillCount(), 2);
    for (int i = 0; i < 5000 && b->getData("BOARD_DIGITAL_INPUTS")->getByte() != 0; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(b->getData("BOARD_DIGITAL_INPUTS")->getByte(), 0);
    dm->stopAll(false);  // ends the driver wait at once
    EXPECT_FALSE(dm->hasRunningThread("005"));
}
