/*
 * Drives the production state machine one turn at a time and compares the queued PROD, IDLE and
 * EMERG texts in full. The usual path is begin(), then setStatus() for the inputs, turn() or run()
 * to let the machine read them, and drain() to see what was queued. turn() does not move the
 * clock, so a time taken just before it is the time the machine stamps. A few tests run the thread
 * body or a real thread instead. Queue failures are produced by removing queue "001" or by a
 * database that cannot be opened.
 */
#include "data/ProductionManager.h"

#include <filesystem>
#include <string>
#include <vector>

#include "ProductionFixture.h"
#include "link/QueueSQlite.h"
#include "support/TempDir.h"

namespace vexo::test {
namespace {

using Texts = std::vector<std::string>;

// Bit positions of PRODUCTION_STATUS.
constexpr std::uint8_t CYCLE = 1 << 0;
constexpr std::uint8_t I0 = 1 << 1;
constexpr std::uint8_t I1 = 1 << 2;
constexpr std::uint8_t I2 = 1 << 3;
constexpr std::uint8_t PIECE = 1 << 4;
constexpr std::uint8_t EMERG = 1 << 5;  // active low: set = no emergency
// Holds messages back only in tests that register a SEND databit on it; otherwise SEND reads as
// forced true.
constexpr std::uint8_t SEND = 1 << 6;

std::string ts(std::int64_t ms) {
    // kT0 is 2023-11-14 22:13:20.000 UTC; the tests stay within that minute and the next.
    const std::int64_t off = ms - kT0;
    // kT0 lies at second 20 of minute 13. An offset of 45300 ms gives second 65, which becomes
    // minute 14, second 05 and .300.
    const std::int64_t sec = 20 + off / 1000;
    char buf[64];
    // The casts make the arguments fit %lld on platforms where int64_t is long.
    std::snprintf(buf, sizeof buf, "20231114T22%02lld%02lld.%03lld", static_cast<long long>(13 + sec / 60),
                  static_cast<long long>(sec % 60), static_cast<long long>(off % 1000));
    return buf;
}

class ProductionManagerTest : public ProductionFixture {
protected:
    // Creates the items and prepares the manager without starting a thread. The count is set to 1
    // because a count of 0 would drop every production message.
    void begin(const std::string& deviceId = "010") {
        makeProductionBlock(deviceId);
        setNumber("PRODUCTION_COUNT", 1);
        ASSERT_TRUE(manager->beginThread());
    }

    // Writes the whole byte, so each call has to repeat the bits that stay on. Leaving out EMERG
    // signals an emergency.
    void setStatus(std::uint8_t bits) { status->setByte(bits); }
    void setNumber(const std::string& name, int v) { item("PRODUCTION", name)->setWord(static_cast<uint16_t>(v)); }

    // Runs turns 10 ms apart for the given time, the first one right away.
    void run(std::int64_t ms) {
        // run(100) makes ten turns, at 0 to 90 ms, and leaves the clock at 100. The state seen
        // afterwards is that of the turn 10 ms earlier.
        for (std::int64_t t = 0; t < ms; t += 10) {
            manager->turn();
            advance(10);
        }
    }
    void turn() { manager->turn(); }
};

TEST_F(ProductionManagerTest, StandardCycleQueuesProductionInTheClosingTurn) {
    begin();
    setNumber("PRODUCTION_COUNT", 4);
    setNumber("PRODUCTION_SIDE", 2);
    setStatus(EMERG);
    run(100);
    EXPECT_TRUE(MachineBoard::is_in_state<MachineIdle>());
    // Taken before the turn that sees the cycle input, because that turn's time becomes the start
    // in the text.
    const std::int64_t start = systemMs;
    setStatus(EMERG | CYCLE);
    turn();
    EXPECT_TRUE(MachineBoard::is_in_state<MachineCycle>());
    EXPECT_TRUE(itemBit("IN_CYCLE"));
    advance(300);
    setStatus(EMERG);
    turn();
    EXPECT_TRUE(MachineBoard::is_in_state<MachineIdle>());
    EXPECT_FALSE(itemBit("IN_CYCLE"));
    // Start and end lie 300 ms apart, below the cycle time limit. The last two fields are the
    // count 4 and the side 2.
    EXPECT_EQ(drain(), (Texts{"PROD SN1;" + ts(start) + ";" + ts(start + 300) + ";0;0;4;2"}));
    EXPECT_EQ(logCount("DEBUG: TO CYCLE ON"), 1);
    EXPECT_EQ(logCount("DEBUG: TO CYCLE OFF"), 1);
}

TEST_F(ProductionManagerTest, SendHandshakeHoldsTheMessageUntilSendIsSet) {
    begin();
    // Registering the bit makes SEND a real input. As it is clear when the cycle closes, the
    // message has to wait.
    status->addDataBit("SEND", 6, false, false, false, false, "");
    setStatus(EMERG);
    turn();
    const std::int64_t start = systemMs;
    setStatus(EMERG | CYCLE);
    turn();
    advance(200);
    setStatus(EMERG);
    turn();
    EXPECT_TRUE(MachineBoard::is_in_state<MachinePendingSendProduction>());
    // Cycle toggles while pending are not cycles.
    setStatus(EMERG | CYCLE);
    // The input rises and falls again while the message waits. If that counted as a cycle, a
    // second text or changed times would show below.
    run(100);
    setStatus(EMERG);
    run(100);
    EXPECT_TRUE(MachineBoard::is_in_state<MachinePendingSendProduction>());
    EXPECT_TRUE(drain().empty());
    setStatus(EMERG | SEND);
    turn();
    EXPECT_TRUE(MachineBoard::is_in_state<MachineIdle>());
    // The text keeps the closing time of the cycle, 200 ms after its start, although it is queued
    // 200 ms after that.
    EXPECT_EQ(drain(), (Texts{"PROD SN1;" + ts(start) + ";" + ts(start + 200) + ";0;0;1;0"}));
}

TEST_F(ProductionManagerTest, CycleTimeLimitClosesALongCycleInput) {
    begin();
    setStatus(EMERG);
    turn();
    const std::int64_t start = systemMs;
    setStatus(EMERG | CYCLE);
    // The input stays on for four times the limit, yet exactly one message may result. The 500 ms
    // are the default left by resetToDefaults().
    run(2000);
    // Closed at the first turn 500 ms after its start; the input staying on makes no new cycle.
    EXPECT_EQ(drain(), (Texts{"PROD SN1;" + ts(start) + ";" + ts(start + 500) + ";0;0;1;0"}));
    EXPECT_TRUE(MachineBoard::is_in_state<MachineIdle>());
    // The machine has to see the input off once before a new rise can open a cycle.
    setStatus(EMERG);
    turn();
    setStatus(EMERG | CYCLE);
    turn();
    EXPECT_TRUE(MachineBoard::is_in_state<MachineCycle>());
}

TEST_F(ProductionManagerTest, IndependentInputsGiveThePieceField) {
    begin();
    // With this setting PIECE alone opens a cycle too. The field after the end time tells which
    // input it was: 1 for PIECE, 0 for CYCLE.
    ConfigManager::getInstance()->setCycleFuncType(1);
    setStatus(EMERG);
    turn();
    std::int64_t start = systemMs;
    setStatus(EMERG | PIECE);
    turn();
    EXPECT_TRUE(MachineBoard::is_in_state<MachineCycle>());
    advance(200);
    setStatus(EMERG);
    turn();
    Texts expected{"PROD SN1;" + ts(start) + ";" + ts(start + 200) + ";1;0;1;0"};
    advance(100);
    // The second cycle has its own start, so the variable is taken again after the pause of 100
    // ms.
    start = systemMs;
    setStatus(EMERG | CYCLE);
    turn();
    advance(200);
    setStatus(EMERG);
    turn();
    expected.push_back("PROD SN1;" + ts(start) + ";" + ts(start + 200) + ";0;0;1;0");
    EXPECT_EQ(drain(), expected);
    // These lines begin like those of the standard cycle, so the longer text is needed to tell
    // that the independent variant ran.
    EXPECT_EQ(logCount("DEBUG: TO CYCLE ON CycleIndependentInput"), 2);
    EXPECT_EQ(logCount("DEBUG: TO CYCLE OFF CycleIndependentInput"), 2);
}

TEST_F(ProductionManagerTest, SideComesFromTheBoardInputsOfDevice005) {
    ConfigManager::getInstance()->setSidePositionActive(true);
    begin("005");
    setNumber("PRODUCTION_SIDE", 7);  // the board inputs win
    setStatus(EMERG);
    turn();
    const std::int64_t start = systemMs;
    // I0 and I2 together are read as side 5, which replaces the 7 in the item. PIECE is on as
    // well, but the piece field stays 0 on this device.
    setStatus(EMERG | CYCLE | PIECE | I0 | I2);
    turn();
    advance(100);
    // Only CYCLE falls; the side and piece inputs are still present in the turn that closes the
    // cycle.
    setStatus(EMERG | PIECE | I0 | I2);
    turn();
    EXPECT_EQ(drain(), (Texts{"PROD SN1;" + ts(start) + ";" + ts(start + 100) + ";0;0;1;5"}));
}

TEST_F(ProductionManagerTest, SideItemAndStatePieceOnOtherDevices) {
    ConfigManager::getInstance()->setSidePositionActive(true);
    // With the same inputs as for device 005 but another device id, the side is the item's 7 and
    // PIECE sets the piece field to 1.
    begin("010");
    setNumber("PRODUCTION_SIDE", 7);
    setStatus(EMERG);
    turn();
    const std::int64_t start = systemMs;
    setStatus(EMERG | CYCLE | PIECE | I0 | I2);
    turn();
    advance(100);
    setStatus(EMERG | PIECE | I0 | I2);
    turn();
    EXPECT_EQ(drain(), (Texts{"PROD SN1;" + ts(start) + ";" + ts(start + 100) + ";1;0;1;7"}));
}

TEST_F(ProductionManagerTest, EmergencyOpensOnlyWhenStillActiveAfterTheDelay) {
    begin();
    setStatus(EMERG);
    turn();
    // A 50 ms drop is filtered out.
    setStatus(0);
    // Five turns see the input low, from 0 to 40 ms. It is back before the 100 ms delay ends, so
    // no emergency opens.
    run(50);
    setStatus(EMERG);
    run(200);
    EXPECT_TRUE(MachineBoard::is_in_state<MachineIdle>());
    EXPECT_TRUE(drain().empty());

    // A lasting one opens 100 ms after the fall; the cycle input is read meanwhile.
    const std::int64_t fall = systemMs;
    setStatus(0);
    turn();
    advance(10);
    // CYCLE without EMERG: the emergency input stays active while a cycle begins, 10 ms after the
    // fall.
    setStatus(CYCLE);
    turn();
    EXPECT_TRUE(MachineBoard::is_in_state<MachineCycle>());
    advance(10);
    // These turns run from 20 to 90 ms after the fall, so the last is still inside the delay and
    // the cycle stays open.
    run(80);
    EXPECT_TRUE(MachineBoard::is_in_state<MachineCycle>());
    turn();  // 100 ms after the fall
    EXPECT_TRUE(MachineBoard::is_in_state<MachineEmergency>());
    EXPECT_FALSE(itemBit("IN_CYCLE"));
    EXPECT_TRUE(itemBit("IN_EMERGENCY"));
    // The emergency starts when it opens, not when the input fell. The cycle it interrupts
    // produces no PROD text.
    EXPECT_EQ(drain(), (Texts{"EMERG 1;SN1;" + ts(fall + 100) + ";;"}));

    // The input clears: the emergency closes and the machine is idle.
    advance(1000);
    setStatus(EMERG);
    turn();
    EXPECT_TRUE(MachineBoard::is_in_state<MachineIdle>());
    EXPECT_FALSE(itemBit("IN_EMERGENCY"));
    // The closing text repeats the start of the opening text and adds the end time.
    EXPECT_EQ(drain(), (Texts{"EMERG 0;SN1;" + ts(fall + 100) + ";" + ts(fall + 1100) + ";"}));
}

TEST_F(ProductionManagerTest, EmergencyAfterAnUnqueuedClosingIsNotClosedByTheNextFall) {
    begin();
    // With no delay the emergency opens in the same turn that sees the input fall.
    ConfigManager::getInstance()->setMinMillisecondsEmergency(0);
    setStatus(EMERG);
    turn();
    setStatus(0);
    turn();
    EXPECT_TRUE(MachineBoard::is_in_state<MachineEmergency>());
    // Kept for the last check: the closing must still carry this start after the failed attempt
    // and the second fall.
    const std::int64_t start = MachineBoard::periodStart;
    drain();
    // Without queue "001" the closing cannot be handed over, so the machine has to remain in the
    // emergency instead of going idle.
    QueueManager::getInstance()->closeAll();
    advance(1000);
    setStatus(EMERG);
    turn();  // the closing cannot be queued
    EXPECT_TRUE(MachineBoard::is_in_state<MachineEmergency>());
    QueueManager::getInstance()->addQueue("001", queue);
    advance(1000);
    setStatus(0);
    turn();  // still in an emergency: nothing to close or open
    EXPECT_TRUE(MachineBoard::is_in_state<MachineEmergency>());
    EXPECT_TRUE(drain().empty());
    advance(1000);
    // This rise tries the closing again. It is queued with the original start and with the time of
    // this turn as the end, not that of the failed attempt.
    setStatus(EMERG);
    turn();
    EXPECT_TRUE(MachineBoard::is_in_state<MachineIdle>());
    EXPECT_EQ(drain(), (Texts{"EMERG 0;SN1;" + ts(start) + ";" + ts(systemMs) + ";"}));
}

TEST_F(ProductionManagerTest, EmergencyDuringAPendingMessageQueuesTheCycleFirst) {
    begin();
    status->addDataBit("SEND", 6, false, false, false, false, "");
    ConfigManager::getInstance()->setMinMillisecondsEmergency(0);
    setNumber("PRODUCTION_COUNT", 3);
    setStatus(EMERG);
    turn();
    const std::int64_t start = systemMs;
    setStatus(EMERG | CYCLE);
    turn();
    advance(200);
    setStatus(EMERG);
    turn();
    advance(50);
    setStatus(0);
    // The emergency does not wait for SEND. The pending cycle is queued first, with its own end at
    // 200 ms, and then the emergency opens at 250 ms.
    turn();
    EXPECT_EQ(drain(), (Texts{"PROD SN1;" + ts(start) + ";" + ts(start + 200) + ";0;0;3;0",
                              "EMERG 1;SN1;" + ts(start + 250) + ";;"}));
}

TEST_F(ProductionManagerTest, StopRequestStopsInTheFirstIdleTurn) {
    begin();
    auto management = std::make_shared<DataBlock>("PRODUCTION_MANAGEMENT", "PM", "PRODUCTION_MANAGEMENT", 0,
                                                  productionDevice);
    management->addData("PRODUCTION_MANAGEMENT_STATUS", kByte, 1, 1, false, "", 1000, 1, "");
    auto pms = management->getData("PRODUCTION_MANAGEMENT_STATUS");
    pms->addDataBit("START_END_PRODUCTION", 2, true, true, false, false, "");  // forced: not applied here
    // 0x04 sets bit 2, where START_END_PRODUCTION was registered. Clearing that bit later is what
    // requests the stop.
    pms->setByte(0x04);
    DataManager::getInstance()->addDataBlock(management);
    setNumber("STOP_TYPE", 3);
    ConfigManager::getInstance()->setStateTimeoutSeconds(1);

    setStatus(EMERG);
    // Five seconds idle is well past the timeout of one second set above, so a stop here would
    // mean that the timeout still applies.
    run(5000);
    EXPECT_TRUE(drain().empty());  // a request block present: no idle timeout
    const std::int64_t stop = systemMs;
    // The stop is stamped with the time of the turn that sees the bit cleared, even though the
    // machine has been idle for five seconds.
    pms->setByte(0x00);
    turn();
    EXPECT_TRUE(MachineBoard::is_in_state<MachineStopped>());
    EXPECT_TRUE(itemBit("IN_IDLE"));
    EXPECT_EQ(drain(), (Texts{"IDLE 1;SN1;" + ts(stop) + ";;"}));

    advance(2000);
    const std::int64_t cycle = systemMs;
    setStatus(EMERG | CYCLE);
    turn();
    EXPECT_TRUE(MachineBoard::is_in_state<MachineCycle>());
    EXPECT_FALSE(itemBit("IN_IDLE"));
    // The end of a stop carries start, end and the stop type 3, while its opening text above
    // leaves the last two empty.
    EXPECT_EQ(drain(), (Texts{"IDLE 0;SN1;" + ts(stop) + ";" + ts(cycle) + ";3;"}));
}

TEST_F(ProductionManagerTest, IdleTimeoutComesFromTheServersStateTimeout) {
    begin();
    setNumber("STOP_TYPE", 2);
    ConfigManager::getInstance()->setStateTimeoutSeconds(30);
    setStatus(EMERG);
    turn();
    const std::int64_t idle = systemMs;
    // One turn before the limit the machine is still idle. At exactly 30000 ms the next turn stops
    // it, so the limit itself is included.
    advance(29990);
    turn();
    EXPECT_TRUE(MachineBoard::is_in_state<MachineIdle>());
    advance(10);
    turn();
    EXPECT_TRUE(MachineBoard::is_in_state<MachineStopped>());
    // The stop starts when the timeout runs out; the 30 s of idling before it are not part of the
    // stop.
    EXPECT_EQ(drain(), (Texts{"IDLE 1;SN1;" + ts(idle + 30000) + ";;"}));
    advance(5000);
    setStatus(EMERG | CYCLE);
    turn();
    EXPECT_EQ(drain(), (Texts{"IDLE 0;SN1;" + ts(idle + 30000) + ";" + ts(idle + 35000) + ";2;"}));
}

TEST_F(ProductionManagerTest, CadenceCountsThePiecesOfTheLast61Seconds) {
    begin();
    setNumber("PRODUCTION_COUNT", 2);
    setStatus(EMERG);
    turn();
    auto cadence = item("SYSTEM", "CADENCE");
    // Each pass closes one cycle 200 ms after it begins and lasts 2.2 s in all. Three cycles of 2
    // pieces give a cadence of 6.
    for (int i = 0; i < 3; ++i) {
        setStatus(EMERG | CYCLE);
        run(200);
        setStatus(EMERG);
        run(2000);
    }
    EXPECT_EQ(cadence->getDWord(), 6u);
    EXPECT_EQ(drain().size(), 3u);
    // The cycles closed 0.2 s, 2.4 s and 4.6 s after the start; each leaves the window 61 s later.
    advance(kT0 + 62000 - systemMs);
    turn();
    EXPECT_EQ(cadence->getDWord(), 4u);
    advance(kT0 + 66000 - systemMs);
    // At 66 s the last cycle has gone as well, at 65.6 s. The turn also has to empty the record
    // list, not just write 0 to the item.
    turn();
    EXPECT_EQ(cadence->getDWord(), 0u);
    EXPECT_TRUE(MachineBoard::cadenceRecords.empty());
}

TEST_F(ProductionManagerTest, CountOfZeroDropsTheMessage) {
    begin();
    // Overrides the 1 written by begin().
    setNumber("PRODUCTION_COUNT", 0);
    setStatus(EMERG);
    turn();
    setStatus(EMERG | CYCLE);
    turn();
    advance(100);
    setStatus(EMERG);
    turn();
    // A dropped message finishes the cycle as a sent one does. It must not leave the machine
    // pending with something that will not be sent.
    EXPECT_TRUE(MachineBoard::is_in_state<MachineIdle>());
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(logCount("DEBUG: PRODUCTION COUNT IS 0, DROPPING MESSAGE"), 1);
}

TEST_F(ProductionManagerTest, MissingQueueKeepsTheMessagePendingAndTheThreadAlive) {
    begin();
    setStatus(EMERG);
    turn();
    // Removed only after begin(), so the queue is missing just when the cycle wants to send.
    QueueManager::getInstance()->closeAll();
    const std::int64_t start = systemMs;
    setStatus(EMERG | CYCLE);
    turn();
    advance(100);
    setStatus(EMERG);
    // The cycle closes in the first of 50 turns and the remaining ones find it still pending. The
    // single log line shows that the warning is not repeated in each turn.
    run(500);
    EXPECT_TRUE(MachineBoard::is_in_state<MachinePendingSendProduction>());
    EXPECT_EQ(logCount("production message kept pending"), 1);
    QueueManager::getInstance()->addQueue("001", queue);
    run(1000);  // tried again within a second
    EXPECT_TRUE(MachineBoard::is_in_state<MachineIdle>());
    // The late message keeps the original cycle times; the delay in sending does not show in it.
    EXPECT_EQ(drain(), (Texts{"PROD SN1;" + ts(start) + ";" + ts(start + 100) + ";0;0;1;0"}));
}

// A queue "001" that exists but does not store (its database cannot be opened) must not
// count as sent: the production message stays pending and an emergency stays open.
TEST_F(ProductionManagerTest, QueueThatDoesNotStoreLosesNoMessage) {
    TempDir dir;
    auto sqliteQueue = [&](const std::string& sub) {
        // The database lies in a subdirectory that does not exist yet. SQLite does not create
        // missing directories, so opening fails until the test creates it.
        auto q = std::make_shared<QueueSQlite>("001", dir.file(sub) + "/queue.db");
        QueueManager::getInstance()->closeAll();
        QueueManager::getInstance()->addQueue("001", q);
        return q;
    };
    // The fixture's drain() reads the memory queue, which is not registered here, so the SQLite
    // queue needs its own reader.
    auto stored = [](const std::shared_ptr<QueueSQlite>& q) {
        Texts out;
        while (q->getQueueSize() > 0) {
            out.push_back(q->front());
            q->dequeue();
        }
        return out;
    };
    begin();
    ConfigManager::getInstance()->setMinMillisecondsEmergency(0);
    setStatus(EMERG);
    turn();

    // Production message.
    auto first = sqliteQueue("a");
    const std::int64_t start = systemMs;
    setStatus(EMERG | CYCLE);
    turn();
    advance(100);
    setStatus(EMERG);
    // The first attempt comes in the turn that closes the cycle; the other 29 turns fall within
    // the one-second wait.
    run(300);
    EXPECT_TRUE(MachineBoard::is_in_state<MachinePendingSendProduction>());
    EXPECT_EQ(logCount("production message kept pending"), 1);
    EXPECT_EQ(logCount("message not stored"), 1);  // tried again once a second, not every turn
    std::filesystem::create_directory(dir.file("a"));
    // The database could be opened now, but the second since the failed attempt is not over, so
    // this turn leaves the message pending.
    turn();
    EXPECT_TRUE(MachineBoard::is_in_state<MachinePendingSendProduction>());
    advance(1000);
    turn();
    EXPECT_TRUE(MachineBoard::is_in_state<MachineIdle>());
    EXPECT_EQ(stored(first), (Texts{"PROD SN1;" + ts(start) + ";" + ts(start + 100) + ";0;0;1;0"}));

    // Emergency: its closing waits until the queue stores it.
    auto second = sqliteQueue("b");
    setStatus(0);
    turn();
    const std::int64_t emergStart = MachineBoard::periodStart;
    // Although the opening text was not stored, the machine is in the emergency, as the check
    // after the next turn shows. Only the item stays off.
    EXPECT_FALSE(itemBit("IN_EMERGENCY"));  // the opening was not stored
    advance(1000);
    setStatus(EMERG);
    turn();
    EXPECT_TRUE(MachineBoard::is_in_state<MachineEmergency>());
    std::filesystem::create_directory(dir.file("b"));
    // The input falls again while the emergency is still open, which neither opens a new one nor
    // changes its start.
    setStatus(0);
    turn();
    advance(1000);
    setStatus(EMERG);
    turn();
    EXPECT_TRUE(MachineBoard::is_in_state<MachineIdle>());
    // The opening is not sent later: the closing stands alone, with the start saved when the input
    // first fell.
    EXPECT_EQ(stored(second), (Texts{"EMERG 0;SN1;" + ts(emergStart) + ";" + ts(systemMs) + ";"}));
}

TEST_F(ProductionManagerTest, NumberTextsThatAreNotNumbersKeepTheLastValue) {
    // The number items are left out so that string items can take their names.
    makeProductionBlock("010", false);
    auto block = DataManager::getInstance()->getDataBlock("PRODUCTION");
    block->addData("PRODUCTION_COUNT", kString, 1, 16, false, "", 1000, 1, "");
    block->addData("STOP_TYPE", kString, 1, 16, false, "", 1000, 1, "");
    block->addData("PRODUCTION_SIDE", kString, 1, 16, false, "", 1000, 1, "");
    ASSERT_TRUE(manager->beginThread());
    auto count = block->getData("PRODUCTION_COUNT");
    auto stop = block->getData("STOP_TYPE");
    auto side = block->getData("PRODUCTION_SIDE");
    setStatus(EMERG);

    struct Case {
        std::string count, stop, side;
        std::int64_t wantCount, wantStop;
        int wantSide;
    };
    // The rows build on each other, since a kept value comes from an earlier row. 258 is 0x102, so
    // its low 8 bits are 2; "1e3" gives 1 because reading stops at the letter. The last row lies
    // one beyond each end of the signed 32-bit range.
    const std::vector<Case> cases = {
        {"12", "3", "258", 12, 3, 2},            // side: low 8 bits
        {"", "x", "VEXOSTR_", 12, 3, 2},         // kept
        {" -5pcs", "+7", "1e3", -5, 7, 1},       // leading integer, as a long conversion reads it
        {"2147483648", "-2147483649", "9", -5, 7, 9},  // outside 32 bits: kept
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        count->setString(c.count);
        stop->setString(c.stop);
        side->setString(c.side);
        // Five turns per row, so a log line in each turn would exceed the counts checked at the
        // end.
        run(50);
        EXPECT_EQ(MachineBoard::productionCount, c.wantCount);
        EXPECT_EQ(MachineBoard::stopType, c.wantStop);
        EXPECT_EQ(MachineBoard::productionSide, c.wantSide);
    }
    // One line per item and failure run, not one per turn.
    EXPECT_EQ(logCount("PRODUCTION_COUNT does not hold a number"), 2);
    // STOP_TYPE fails in the second and fourth rows with a good value between them, which makes
    // two failure runs. PRODUCTION_SIDE fails only in the second row.
    EXPECT_EQ(logCount("STOP_TYPE does not hold a number"), 2);
    EXPECT_EQ(logCount("PRODUCTION_SIDE does not hold a number"), 1);
}

TEST_F(ProductionManagerTest, MissingBitReadsFalseAndIsReportedOnce) {
    begin();
    // A plain number item without an EMERG databit, used to look up a name that is not there.
    auto plain = item("PRODUCTION", "PRODUCTION_COUNT");
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(manager->getStatusBit(plain, "EMERG"));
    EXPECT_EQ(logCount("WARNING: WARNING: databit EMERG not found!"), 1);
    // Forced bits read their forced value; others the item's bit.
    setStatus(0);
    // The status byte is 0, so this true can only come from the forced value.
    EXPECT_TRUE(manager->getStatusBit(status, "SEND"));
    EXPECT_FALSE(manager->getStatusBit(status, "EMERG"));
    setStatus(EMERG);
    EXPECT_TRUE(manager->getStatusBit(status, "EMERG"));
}

TEST_F(ProductionManagerTest, ThreadBodyRunsUntilStoppedAndLogs) {
    begin();
    setStatus(EMERG);
    int turns = 0;
    // The pause between turns serves as the script of the test. CYCLE is on from the 3rd pause to
    // the 20th, about 170 ms and thus under the limit, and the 25th pause asks the loop to end.
    manager->setSleeper([&](std::chrono::milliseconds pause) {
        EXPECT_EQ(pause.count(), 10);
        advance(10);
        if (++turns == 3) setStatus(EMERG | CYCLE);
        if (turns == 20) setStatus(EMERG);
        if (turns == 25) manager->requestStop();
    });
    // Runs the loop in the calling thread and returns once the stop request has been seen. No
    // further pause follows the request, so the count stays at 25.
    manager->updateProduction();
    EXPECT_EQ(turns, 25);
    EXPECT_EQ(drain().size(), 1u);
    EXPECT_EQ(logCount("INFO: Starting updateProduction Thread"), 1);
    EXPECT_EQ(logCount("INFO: Production Thread END"), 1);
    // The manager outlives the test and the sleeper refers to local variables, so a real sleep is
    // put back.
    manager->setSleeper([](std::chrono::milliseconds p) { std::this_thread::sleep_for(p); });
}

TEST_F(ProductionManagerTest, ThreadEndsAtOnceWithoutProductionBlock) {
    // begin() was not called, so there is no PRODUCTION block. The body logs its start and returns
    // before the loop, without the END line.
    manager->updateProduction();
    EXPECT_EQ(logCount("INFO: Starting updateProduction Thread"), 1);
    EXPECT_EQ(logCount("INFO: Production Thread END"), 0);

    // The same on a real thread; join waits for it and a second join does nothing.
    manager->start();
    manager->join();
    manager->join();
    EXPECT_FALSE(manager->isRunning());
}

TEST_F(ProductionManagerTest, MachineStateItemsComeFromTheSystemBlock) {
    // Removes the items set by SetUp(), so the checks below depend on initMachineStateItems()
    // alone.
    MachineBoard::setMachineStateItems(nullptr, nullptr, nullptr);
    ProductionManager::initMachineStateItems();
    EXPECT_EQ(MachineBoard::inCycleItem(), item("SYSTEM", "IN_CYCLE"));
    EXPECT_EQ(MachineBoard::inIdleItem(), item("SYSTEM", "IN_IDLE"));
    EXPECT_EQ(MachineBoard::inEmergencyItem(), item("SYSTEM", "IN_EMERGENCY"));
}


// The applying of a received configuration replaces the machine-state items while the
// production thread runs and writes them (also run under ThreadSanitizer).
TEST_F(ProductionManagerTest, StateItemsAreReplacedWhileTheThreadRuns) {
    makeProductionBlock();
    item("PRODUCTION", "PRODUCTION_COUNT")->setWord(1);
    setStatus(EMERG);
    // Yielding instead of sleeping packs many turns into the loop below. The clock members are
    // plain variables that the thread reads, so advance() is not called while it runs.
    manager->setSleeper([](std::chrono::milliseconds) { std::this_thread::yield(); });
    manager->start();
    for (int i = 0; i < 2000; ++i) {
        ProductionManager::initMachineStateItems();
        // Switches the cycle input every 25 passes, so the thread keeps changing state and writing
        // the items being replaced.
        setStatus(i % 50 < 25 ? (EMERG | CYCLE) : EMERG);
        // Every hundredth pass leaves the thread without items until the next pass sets them
        // again, so null items are met as well.
        if (i % 100 == 0) MachineBoard::setMachineStateItems(nullptr, nullptr, nullptr);
    }
    manager->requestStop();
    // The join comes before the checks, so the thread has written its last log line when the lines
    // are counted.
    manager->join();
    EXPECT_FALSE(manager->isRunning());
    EXPECT_EQ(logCount("INFO: Production Thread END"), 1);
    // Set after the join, when the thread no longer uses the sleeper.
    manager->setSleeper([](std::chrono::milliseconds p) { std::this_thread::sleep_for(p); });
}

}  // namespace
}  // namespace vexo::test
