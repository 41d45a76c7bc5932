/*
 * Drives the expression scheduler on a hand-stepped clock and checks what its expressions leave in
 * a data block. Typically a test adds expressions that write items of block B, calls turns(),
 * which advances the clock and then runs one turn on the test's own thread, and reads the items
 * back through get(). The manager and the data memory are singletons, so the fixture empties the
 * manager before and after each test. The last two tests switch to the real clocks, to bound the
 * sleep between turns and to run the actual thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "DataFixture.h"
#include "core/Log.h"
#include "data/ExpressionEngine.h"
#include "data/ExpressionManager.h"
#include "machines/TimersDevice.h"

namespace vexo {
namespace {

using testing::DataMemoryTest;

class ExpressionManagerTest : public DataMemoryTest {
protected:
    void SetUp() override {
        DataMemoryTest::SetUp();
        // Ids are reused across tests and a duplicate id is refused, so expressions left in the
        // singleton would make a later add fail.
        manager.clear();
        ConfigManager::getInstance()->setSystemDatablockActive(true);
        // The execution time of an expression is looked up as an item of this SYSTEM block.
        data.createSystemBlock();
        block = makeBlock("B");
        // Expressions address these items as B.X, B.Y and so on. The tests count runs from zero,
        // so they depend on the block being new each time.
        for (const char* n : {"X", "Y", "Z", "N"}) block->addData(n, DWORD, 1, 1, false, "", 1000, 1, "");
        data.addDataBlock(block);
    }
    void TearDown() override {
        manager.clear();
        DataMemoryTest::TearDown();
    }
    uint32_t get(const char* item) { return block->getData(item)->getDWord(); }
    // n turns of the expression thread, the clocks stepped by `step` before each.
    void turns(int n, std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
        // The clock moves first, so the last of n turns already sees the full n * step.
        for (int i = 0; i < n; ++i) {
            DataClock::advance(step);
            manager.runTurn();
        }
    }

    DataManager& data = *DataManager::getInstance();
    ExpressionManager& manager = *ExpressionManager::getInstance();
    // The same object that is registered in the data memory, so get() reads what the expressions
    // wrote.
    std::shared_ptr<DataBlock> block;
};

TEST_F(ExpressionManagerTest, PeriodsDecideWhenAnExpressionRuns) {
    EXPECT_EQ(manager.addExpression("E1", 0, "", "B.X := B.X + 1", "t", "d"), 1);
    EXPECT_EQ(manager.addExpression("E2", 1000, "", "B.Y := B.Y + 1", "", ""), 2);
    // The refused add must leave the first E1 in place, otherwise X could not reach 99 below.
    EXPECT_EQ(manager.addExpression("E1", 0, "", "B.Z := 1", "", ""), -1) << "duplicate id";
    EXPECT_EQ(manager.findExpression("E2")->getMillis(), 1000);
    EXPECT_EQ(manager.findExpression("E3"), nullptr);
    // 99 turns of 10 ms make 990 ms, just short of E2's period; one more reaches exactly 1000 ms,
    // which counts as due. The second pair repeats this at 1990 and 2000 ms.
    turns(99);
    EXPECT_EQ(get("X"), 99u) << "millis 0 runs every turn";
    EXPECT_EQ(get("Y"), 0u);
    turns(1);
    EXPECT_EQ(get("Y"), 1u) << "after 1000 ms since construction";
    turns(99);
    EXPECT_EQ(get("Y"), 1u);
    turns(1);
    EXPECT_EQ(get("Y"), 2u);
    EXPECT_TRUE(block->isModified());
}

TEST_F(ExpressionManagerTest, CronAndMillisTogether) {
    DataClock::setWallSeconds(1700000003);  // 22:13:23 UTC
    manager.addExpression("C", 60000, "*/10 * * * * *", "B.X := B.X + 1", "", "");
    auto expr = manager.findExpression("C");
    EXPECT_TRUE(expr->isCronValid());
    EXPECT_EQ(expr->getNextRun(), 1700000010);
    int runs = 0;
    // The 60 s also have to pass before the first run. Occurrences lie 7, 17, 27 s and so on after
    // the start, so the runs fall at 67, 127 and 187 s and the next would come at 247 s. A run at
    // 7 s would make it four.
    for (int s = 0; s < 200; ++s) {
        turns(1, std::chrono::milliseconds(1000));
        runs = static_cast<int>(get("X"));
    }
    // Due every 10 s, but at most once a minute: the occurrences in between are used up.
    EXPECT_EQ(runs, 3);
}

TEST_F(ExpressionManagerTest, BadCronNeverRuns) {
    std::vector<std::string> lines;
    setLogObserver([&](int, const std::string& line) { lines.push_back(line); });
    // Five fields, while the other schedules here have six with the seconds first. The error is
    // logged during the add, so the observer must be set before it.
    manager.addExpression("C", 0, "* * * * *", "B.X := 1", "", "");
    // The observer refers to the local vector and must be gone before the vector is.
    setLogObserver({});
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("Error in cron expression: * * * * * Message: "), std::string::npos) << lines[0];
    // Millis 0 alone would mean a run in every turn; the unusable cron has to prevent that.
    turns(20, std::chrono::milliseconds(1000));
    EXPECT_EQ(get("X"), 0u);
}

TEST_F(ExpressionManagerTest, OnceExpressionRunsAtAddOnly) {
    manager.addExpression("FC000", 5000, "0 0 0 1 1 *", "B.N := B.N + 1", "", "");
    EXPECT_EQ(get("N"), 1u) << "ran and copied back at once";
    // 60 s pass, twelve times the 5000 ms given, and still no second run follows.
    turns(600, std::chrono::milliseconds(100));
    EXPECT_EQ(get("N"), 1u);
    EXPECT_FALSE(manager.isNeeded()) << "only FC000 and no timers";
    ConfigManager::getInstance()->setTimersCount(1);
    EXPECT_TRUE(manager.isNeeded());
}

TEST_F(ExpressionManagerTest, ErrorsAreReportedWithTheIdAndOthersKeepRunning) {
    auto queue = useQueue();
    std::vector<std::string> lines;
    setLogObserver([&](int level, const std::string& line) {
        if (level == logERROR) lines.push_back(line);
    });
    manager.addExpression("SYNTAX", 0, "", "B.X := (1 +", "", "");
    manager.addExpression("UNKNOWN", 0, "", "B.NOPE := 1", "", "");
    manager.addExpression("GOOD", 0, "", "B.N := B.N + 1", "", "");
    // Both faulty expressions fail in each of the five turns, but these span 50 ms, so the repeats
    // are suppressed per expression.
    turns(5);
    setLogObserver({});
    EXPECT_EQ(get("N"), 5u);
    ASSERT_EQ(lines.size(), 2u) << "one report each within 3 s";
    EXPECT_NE(lines[0].find(" Error: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("(expression SYNTAX)"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("B.NOPE"), std::string::npos) << lines[1];
    ASSERT_EQ(queue->getQueueSize(), 2);
    EXPECT_NE(queue->front().find(";SYNTAX;"), std::string::npos) << queue->front();
    // The first reports came at 10 ms, so the next are due at 3010 ms, which is turn 301 of the
    // 305 run in total.
    turns(300);
    EXPECT_EQ(queue->getQueueSize(), 4) << "reported again after 3 s";
    EXPECT_EQ(get("N"), 305u);
}

TEST_F(ExpressionManagerTest, EndlessLoopIsStoppedAndTheThreadGoesOn) {
    std::vector<std::string> lines;
    setLogObserver([&](int level, const std::string& line) {
        if (level == logERROR) lines.push_back(line);
    });
    // The body never changes B.Z, so the condition stays true and the loop can end only by being
    // stopped from outside.
    manager.addExpression("LOOP", 0, "", "while (B.Z < 1) { B.Y := B.Y + 1; }", "", "");
    manager.addExpression("GOOD", 0, "", "B.N := B.N + 1", "", "");
    turns(2);
    setLogObserver({});
    EXPECT_EQ(get("N"), 2u);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("(expression LOOP)"), std::string::npos) << lines[0];
    EXPECT_GT(get("Y"), 0u) << "what the loop wrote before it was stopped is kept";
}

TEST_F(ExpressionManagerTest, ExecutionTimeItem) {
    manager.addExpression("E1", 0, "", "B.X := 1", "", "");
    auto system = data.getSystemDataBlock();
    // Adding E1 is what creates this item; its name is built from the expression's id.
    auto item = system->getData("EXPRESSION.E1.EXECUTION_TIME");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->getType(), DWORD);
    turns(1);
    EXPECT_EQ(item->getDWord(), 0u) << "the manual clock does not move during a run";
}

TEST_F(ExpressionManagerTest, TimersSteppedByExpressions) {
    data.createTimerBlocks(1);
    auto timers = std::dynamic_pointer_cast<TimersDevice>(DeviceManager::getInstance()->getDevice("100"));
    ASSERT_NE(timers, nullptr);
    // Puts the timer on the stepped clock, so that it counts along with turns().
    timers->setClock([] { return DataClock::steadyNow(); });
    timers->connect();
    manager.addExpression("START", 0, "", "T0.ENABLE := 1; T0.COUNT := 100;", "", "");
    manager.addExpression("WATCH", 0, "", "B.X := T0.ELAPSED; B.Y := T0.VALUE;", "", "");
    turns(1);
    // The timer is enabled in turn 1 at 10 ms. WATCH in turn 7 sees the value left by turn 6 at 60
    // ms, hence 50.
    turns(6);
    EXPECT_EQ(get("Y"), 50u) << "the expressions see the value of the previous turn";
    EXPECT_EQ(get("X"), 0u);
    // Turn 13 sees the state of turn 12 at 120 ms. 110 ms have passed since the enable, more than
    // the preset of 100.
    turns(6);
    EXPECT_EQ(get("X"), 1u);
    EXPECT_EQ(data.getDataBlock("T0")->getData("VALUE")->getDWord(), 100u) << "stops at the preset";
    timers->disconnect();
}

// Between turns the thread sleeps until the next expression is due: at least 10 ms,
// at most 1 s, and 10 ms while a timer counts.
TEST_F(ExpressionManagerTest, SleepLastsUntilTheNextExpressionIsDue) {
    DataClock::useRealClocks();
    struct Case {
        int millis;
        const char* cron;
        bool timerRunning;
        // A range, because real time passes between the add and the query: some of the 400 ms may
        // already be used up.
        int64_t atLeast, atMost;   // ms
    };
    const Case cases[] = {
        {-1, nullptr, false, 1000, 1000},             // no expression
        {-1, nullptr, true, 10, 10},                  // a timer counts
        {0, "", false, 10, 10},                       // every turn
        {400, "", false, 10, 400},                    // its period
        {60000, "", false, 1000, 1000},               // later than a second
        {0, "0 0 0 1 1 ?", false, 1000, 1000},        // once a year
        {0, "bad cron", false, 1000, 1000},           // never
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.millis) + " " + (c.cron ? c.cron : "-"));
        manager.clear();
        // A null cron means that no expression is added at all, while an empty one adds an
        // expression without a schedule.
        if (c.cron) manager.addExpression("E", c.millis, c.cron, "B.X := B.X + 1", "", "");
        const auto sleep = manager.untilNextTurn(c.timerRunning).count();
        EXPECT_GE(sleep, c.atLeast);
        EXPECT_LE(sleep, c.atMost);
    }
}

TEST_F(ExpressionManagerTest, ThreadStartsAndStops) {
    DataClock::useRealClocks();
    manager.addExpression("E1", 0, "", "B.X := B.X + 1", "", "");
    EXPECT_TRUE(manager.isStopped());
    manager.start();
    EXPECT_FALSE(manager.isStopped());
    while (get("X") < 3) std::this_thread::yield();
    manager.stop();
    EXPECT_TRUE(manager.isStopped());
    const uint32_t after = get("X");
    // A turn run by hand adds exactly one, which would not hold if the stopped thread were still
    // counting.
    manager.runTurn();
    EXPECT_EQ(get("X"), after + 1);

    manager.clear();
    EXPECT_TRUE(manager.getExpressions().empty());
    manager.start();  // not needed: the thread ends by itself
    // Stopping has to work as well when the thread has already ended on its own.
    manager.stop();
}

}  // namespace
}  // namespace vexo
