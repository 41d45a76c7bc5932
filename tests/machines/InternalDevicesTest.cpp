// The internal devices over fixture blocks: system "000", alarms "003", timers "100"
// and the generic device.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "DeviceTestSupport.h"
#include "core/ConfigManager.h"
#include "core/DateTime.h"
#include "data/DataBlock.h"
#include "data/DataClock.h"
#include "data/DataManager.h"
#include "machines/AlarmsDevice.h"
#include "machines/GenericDevice.h"
#include "machines/SystemDevice.h"
#include "machines/TimersDevice.h"
#include "support/LogCapture.h"

using namespace vexo;
using namespace vexo::testing;
using namespace std::chrono_literals;

namespace {

// Gives a test default settings, no data blocks and a data clock moved by hand. All three are
// process-wide, so the blocks and the clock are put back afterwards; otherwise a later test would
// meet old blocks or a stopped clock.
class InternalDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ConfigManager::getInstance()->resetToDefaults();
        DataManager::getInstance()->clearDataBlocks();
        DataClock::setManual(DataClock::SteadyTime(std::chrono::hours(1000)), 1700000000);
    }
    void TearDown() override {
        DataManager::getInstance()->clearDataBlocks();
        DataClock::useRealClocks();
    }
    static std::shared_ptr<DataBlock> makeBlock(const std::string& name, std::shared_ptr<IDevice> device,
                                                const std::vector<std::pair<std::string, int>>& items) {
        auto b = std::make_shared<DataBlock>(name, name, name, 0, device);
        // DATETIME needs 15 characters, the length of a text such as 20240131T235959; the other
        // items get a count of 1.
        for (const auto& [item, type] : items) b->addData(item, type, 1, item == "DATETIME" ? 15 : 1, false, "", 1000, 1, "");
        return b;
    }
};

}  // namespace

// --- system device -----------------------------------------------------------------

TEST_F(InternalDeviceTest, SystemDeviceMeasuresWholeMillisecondsAndRecordsTheBlock) {
    auto dev = std::make_shared<SystemDevice>();  // constructed at the data clock's 1000 h
    ManualClock clock;                              // starts at 1000 h as well
    dev->setClock(clock.function());
    auto sys = makeBlock("SYSTEM", dev, {{"EXECUTION_TIME", DWORD}, {"DATETIME", STRING}});
    clock.advance(250ms);
    dev->readRegisters(sys);
    EXPECT_EQ(sys->getData("EXECUTION_TIME")->getDWord(), 250u) << "first read: time since construction";
    clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(100ms));
    // With the 100 ms above, 100.7 ms lie between the two reads; the expected 100 shows that the
    // fraction is cut off, not rounded up to 101.
    clock.advanceExact(std::chrono::microseconds(700));
    dev->readRegisters(sys);
    EXPECT_EQ(sys->getData("EXECUTION_TIME")->getDWord(), 100u);
    EXPECT_EQ(dev->getChangedBlocks().size(), 1u);
    // connect() reports success, yet the device does not count as connected; the reads above
    // worked all the same.
    EXPECT_EQ(dev->connect(), 0);
    EXPECT_FALSE(dev->isConnected());
    dev->clearChangedBlocks();
}

TEST_F(InternalDeviceTest, SystemDeviceDateTimeIsLocalTime) {
    auto dev = std::make_shared<SystemDevice>();
    auto sys = makeBlock("SYSTEM", dev, {{"DATETIME", STRING}});
    DataClock::setWallSeconds(1706745599);  // 2024-01-31 23:59:59 UTC
    dev->readRegisters(sys);
    EXPECT_EQ(sys->getData("DATETIME")->getString(), "20240131T235959");

    // Without the zone files the C library would treat the name as UTC, and the check below would
    // get 225959 instead of 235959.
    if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Madrid")) {
        dev->clearChangedBlocks();
        GTEST_SKIP() << "no time-zone data";
    }
    setenv("TZ", "Europe/Madrid", 1);
    // Makes the C library take up the new TZ; conversions such as localtime_r need not look at the
    // variable again by themselves.
    tzset();
    DataClock::setWallSeconds(1706741999);  // 22:59:59 UTC is 23:59:59 in Madrid
    dev->readRegisters(sys);
    EXPECT_EQ(sys->getData("DATETIME")->getString(), "20240131T235959");
    // TZ belongs to the whole process, so it goes back to UTC for the tests that follow.
    setenv("TZ", "UTC", 1);
    tzset();
    dev->clearChangedBlocks();
}

TEST_F(InternalDeviceTest, SystemDeviceDateTimeFollowsEverySecondAndIsStoredAtEveryRead) {
    auto dev = std::make_shared<SystemDevice>();
    auto sys = makeBlock("SYSTEM", dev, {{"DATETIME", STRING}});
    auto item = sys->getData("DATETIME");
    struct Step {
        int64_t wallSeconds;
        const char* overwrite;  // written into the item before the read ("" none)
        const char* expected;
    };
    // The steps cross the end of January: from 1706745599 to 1706745600 month, day and time all
    // change, and 1706745659 is 59 s past midnight. The second step would fail if the device
    // skipped the store because the second had not changed.
    const Step steps[] = {
        {1706745599, "", "20240131T235959"},
        {1706745599, "garbage", "20240131T235959"},  // same second: the item is put right again
        {1706745600, "", "20240201T000000"},
        {1706745599, "", "20240131T235959"},  // a clock set back shows at once
        {1706745659, "", "20240201T000059"},
    };
    for (const auto& step : steps) {
        DataClock::setWallSeconds(step.wallSeconds);
        if (*step.overwrite) item->setString(step.overwrite);
        dev->readRegisters(sys);
        EXPECT_EQ(item->getString(), step.expected) << step.wallSeconds << " " << step.overwrite;
    }
    dev->clearChangedBlocks();
}

// --- alarms device -----------------------------------------------------------------

namespace {

// Four alarms named like the BOOL items 0 to 3 of one block, over a wall clock the test moves
// through wallMs. Tests call connect() themselves, since it is part of what they check.
class AlarmsTest : public InternalDeviceTest {
protected:
    void SetUp() override {
        InternalDeviceTest::SetUp();
        dev = std::make_shared<AlarmsDevice>();
        dev->setWallClock([this] { return wallMs; });
        block = makeBlock("ALARMS", dev, {{"0", BOOL}, {"1", BOOL}, {"2", BOOL}, {"3", BOOL}});
        for (const char* n : {"0", "1", "2", "3"}) dev->registerAlarm(n);
    }
    void set(const std::string& name, bool on) { block->getData(name)->setBool(on, 0); }
    // Splits the waiting ALARM messages. The tests use field 0 for the alarm's name, field 2 for
    // its start and field 3 for its end, which is empty while the alarm lasts.
    std::vector<std::vector<std::string>> alarms() {
        std::vector<std::vector<std::string>> out;
        for (const auto& m : q.messages("ALARM")) out.push_back(fields(m));
        return out;
    }

    MainQueue q;
    int64_t wallMs = 1706745599000;
    std::shared_ptr<AlarmsDevice> dev;
    std::shared_ptr<DataBlock> block;
};

}  // namespace

TEST_F(AlarmsTest, StartAndEndMessagesOncePerEdge) {
    ASSERT_EQ(dev->connect(), 0);
    dev->readRegisters(block);
    EXPECT_TRUE(alarms().empty());
    EXPECT_EQ(dev->alarmCount(), 4u);

    set("2", true);
    // The start is the time of the read that first sees the item true; the ten later reads, 100 ms
    // apart, must not queue another message.
    const int64_t start = wallMs;
    dev->readRegisters(block);
    for (int i = 0; i < 10; ++i) {
        wallMs += 100;
        dev->readRegisters(block);
    }
    auto a = alarms();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0][0], "ALARM 2");
    EXPECT_EQ(a[0][2], formatTimestampMillis(start));
    EXPECT_EQ(a[0][3], "");
    EXPECT_EQ(dev->getActiveAlarms(), std::vector<std::string>{"2"});

    set("2", false);
    dev->readRegisters(block);
    a = alarms();
    ASSERT_EQ(a.size(), 2u);
    // The end message repeats the start and adds the end, here 1000 ms later after ten steps of
    // 100 ms.
    EXPECT_EQ(a[1][2], formatTimestampMillis(start));
    EXPECT_EQ(a[1][3], formatTimestampMillis(wallMs));
    EXPECT_TRUE(dev->getActiveAlarms().empty());

    // Two alarms rising in one read: two messages in item order.
    q.clear();
    set("3", true);
    set("1", true);
    // Item 3 was set before item 1, so the order below comes from the items and not from the order
    // of setting.
    dev->readRegisters(block);
    a = alarms();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0][0], "ALARM 1");
    EXPECT_EQ(a[1][0], "ALARM 3");
    // registerAlarm of an active alarm keeps its start.
    dev->registerAlarm("1");
    EXPECT_EQ(dev->getAlarmStart("1"), wallMs);
}

TEST_F(AlarmsTest, DisconnectEndsEveryActiveAlarm) {
    ASSERT_EQ(dev->connect(), 0);
    set("0", true);
    set("3", true);
    dev->readRegisters(block);
    q.clear();
    // Items 0 and 3 stay true, so the end messages come from the disconnect itself and carry its
    // time, 5 s after the start.
    wallMs += 5000;
    dev->disconnect();  // stop or configuration reload
    auto a = alarms();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0][0], "ALARM 0");
    EXPECT_EQ(a[1][0], "ALARM 3");
    EXPECT_EQ(a[0][3], formatTimestampMillis(wallMs));
    EXPECT_TRUE(dev->getActiveAlarms().empty());
    EXPECT_EQ(dev->readRegisters(block), 1) << "not connected";
    // Connected again (a reload's new device behaves the same): a still-true item
    // starts a new alarm at its first read.
    ASSERT_EQ(dev->connect(), 0);
    q.clear();
    dev->readRegisters(block);
    EXPECT_EQ(alarms().size(), 2u);
}

TEST(AlarmsWithoutQueue, ConnectFailsAndReadsTouchNothing) {
    auto dev = std::make_shared<AlarmsDevice>();
    // No MainQueue exists here, which is why connect() returns -1; the null block then shows that
    // an unconnected read returns before it uses the block.
    EXPECT_EQ(dev->connect(), -1);
    EXPECT_FALSE(dev->isConnected());
    EXPECT_EQ(dev->readRegisters(nullptr), 1);
}

// --- timers device -----------------------------------------------------------------

namespace {

// One timer block T0 with a preset of 1000 ms, registered with the device and stepped through
// readAll(). Time comes from the data clock, so the tests need no waiting.
class TimersTest : public InternalDeviceTest {
protected:
    void SetUp() override {
        InternalDeviceTest::SetUp();
        dev = std::make_shared<TimersDevice>();
        block = makeBlock("T0", dev,
                          {{"ENABLE", BOOL}, {"ELAPSED", BOOL}, {"COUNT", DWORD}, {"RESET", BOOL}, {"VALUE", DWORD}});
        dev->addTimer("T0", block);
        dev->connect();
        block->getData("COUNT")->setDWord(1000);
    }
    void TearDown() override {
        dev->disconnect();  // the timers hold their blocks, which hold the device
        InternalDeviceTest::TearDown();
    }
    void set(const std::string& item, bool on) { block->getData(item)->setBool(on, 0); }
    uint32_t value() { return block->getData("VALUE")->getDWord(); }
    bool elapsed() { return block->getData("ELAPSED")->getBit(0); }
    // Moves the clock first and then steps the timers once, so step(0ms) is a step at the present
    // time.
    void step(std::chrono::milliseconds after) {
        DataClock::advance(after);
        dev->readAll();
    }

    std::shared_ptr<TimersDevice> dev;
    std::shared_ptr<DataBlock> block;
};

}  // namespace

// Traces one timing against the preset of 1000: 0, 400, then 400 + 610 = 1010, which reaches the
// preset and sets ELAPSED. VALUE keeps the 1010 and is not cut back to 1000.
TEST_F(TimersTest, OnDelayTimerRunsUpToItsPresetAndHolds) {
    set("ENABLE", true);
    step(0ms);
    EXPECT_EQ(value(), 0u) << "the first step only starts the timer";
    step(400ms);
    EXPECT_EQ(value(), 400u);
    EXPECT_FALSE(elapsed());
    step(610ms);
    EXPECT_EQ(value(), 1010u);
    EXPECT_TRUE(elapsed());
    step(500ms);
    EXPECT_EQ(value(), 1010u) << "held while ENABLE stays set";
    set("RESET", true);
    step(10ms);
    EXPECT_EQ(value(), 1010u) << "RESET has no effect once elapsed";
    set("RESET", false);
    set("ENABLE", false);
    step(10ms);
    EXPECT_EQ(value(), 0u);
    EXPECT_FALSE(elapsed());
    set("ENABLE", true);
    // This step starts the timer, so its 10 ms do not count and the next one gives 300, not 310.
    step(10ms);
    step(300ms);
    EXPECT_EQ(value(), 300u) << "a new timing";
}

TEST_F(TimersTest, ResetRestartsARunningTimerAndHoldsItAtZero) {
    set("ENABLE", true);
    step(0ms);
    step(600ms);
    EXPECT_EQ(value(), 600u);
    set("RESET", true);
    step(10ms);
    EXPECT_EQ(value(), 0u);
    // RESET still holds the timer, so these 500 ms are lost and the 200 ms below count from this
    // step.
    step(500ms);
    EXPECT_EQ(value(), 0u);
    set("RESET", false);
    step(200ms);  // timing from the last step that saw RESET
    EXPECT_EQ(value(), 200u);
}

TEST_F(TimersTest, PresetZeroOrOfAnotherTypeElapsesAtTheFirstCountingStep) {
    block->getData("COUNT")->setDWord(0);
    set("ENABLE", true);
    // The first step starts the timer; the second is the first that counts, and its 10 ms already
    // reach a preset of 0.
    step(0ms);
    step(10ms);
    EXPECT_TRUE(elapsed());

    auto other = makeBlock("T1", dev,
                           {{"ENABLE", BOOL}, {"ELAPSED", BOOL}, {"COUNT", WORD}, {"RESET", BOOL}, {"VALUE", DWORD}});
    other->getData("COUNT")->setWord(5000);  // a WORD preset reads as 0
    other->getData("ENABLE")->setBool(true, 0);
    // T1 was not given to addTimer(), so it is stepped by passing its block to readRegisters():
    // one call to start, one to count.
    dev->readRegisters(other);
    DataClock::advance(10ms);
    dev->readRegisters(other);
    EXPECT_TRUE(other->getData("ELAPSED")->getBit(0));
}

TEST_F(TimersTest, BlockWithoutTimerItemsIsLoggedOnceAndSkipped) {
    vexo::test::LogCapture log;
    // ELAPSED, COUNT and RESET are missing, so the block cannot be stepped although ENABLE is set.
    auto broken = makeBlock("T9", dev, {{"ENABLE", BOOL}, {"VALUE", DWORD}});
    broken->getData("ENABLE")->setBool(true, 0);
    EXPECT_EQ(dev->readRegisters(broken), 1);
    EXPECT_EQ(dev->readRegisters(broken), 1);
    int lines = 0;
    for (const auto& m : log.messages())
        if (m.find("TimersDevice") != std::string::npos && m.find("T9") != std::string::npos) ++lines;
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(broken->getData("VALUE")->getDWord(), 0u);
}

TEST_F(TimersTest, DisconnectedDeviceStepsNothingAndDropsItsTimers) {
    dev->disconnect();
    // TearDown() disconnects once more, so the device has to accept a second disconnect.
    EXPECT_EQ(dev->timerCount(), 0u);
    set("ENABLE", true);
    EXPECT_EQ(dev->readRegisters(block), 1);
    EXPECT_EQ(dev->readRegisters(nullptr), 1);
}

// --- generic device ----------------------------------------------------------------

TEST_F(InternalDeviceTest, GenericDeviceEvaluatesItemExpressionsAndRecordsEveryRead) {
    auto dev = std::make_shared<GenericDevice>("030");
    auto g = std::make_shared<DataBlock>("G", "G", "G", 0, dev);
    g->setWritable(1);
    // The expression is evaluated once the item's 500 ms have passed on the data clock, not at the
    // first read.
    g->addData("X", WORD, 1, 1, false, "40 + 2", 500, 1, "");
    DataManager::getInstance()->addDataBlock(g);
    EXPECT_EQ(dev->connect(), 0);
    EXPECT_TRUE(dev->isConnected());

    dev->readRegisters(g);  // the expression is not due yet
    EXPECT_EQ(g->getData("X")->getWord(), 0);
    EXPECT_FALSE(g->isModified());
    EXPECT_EQ(dev->getChangedBlocks().size(), 1u);

    DataClock::advance(500ms);
    dev->readRegisters(g);
    EXPECT_EQ(g->getData("X")->getWord(), 42);
    EXPECT_TRUE(g->isModified());
    EXPECT_EQ(dev->writeRegisters(g), 0);
    EXPECT_TRUE(g->isModified()) << "the generic device writes nothing";
    dev->clearChangedBlocks();
}
