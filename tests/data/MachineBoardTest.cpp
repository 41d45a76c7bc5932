/*
 * Checks the machine's state machine by dispatching events and comparing the resulting state, the
 * queued messages and the state bits in the SYSTEM block. MachineBoard keeps its state, period
 * times and held messages in static members, so table-driven tests reset it before each case. A
 * large table covers each pair of state and event with a queue present; the remaining tests cover
 * piece counts, a missing queue and held messages. Time comes from systemMs, which the tests move
 * by hand, so the timestamps in the messages can be compared exactly.
 */
#include "data/MachineBoard.h"

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "ProductionFixture.h"

namespace vexo::test {
namespace {

// Values standing for the state and event types, so that a table can hold them; current() and
// send() translate between the two.
enum class St { Idle, Cycle, Pending, Emergency, Stopped };
enum class Ev { ProductionSent, MachineStop, EmergencyOff, EmergencyOn, CycleOff, CycleOn };

const char* stName(St s) {
    switch (s) {
        case St::Idle: return "Idle";
        case St::Cycle: return "Cycle";
        case St::Pending: return "Pending";
        case St::Emergency: return "Emergency";
        case St::Stopped: return "Stopped";
    }
    // Reached only for a value outside the enum. Without a default label the compiler can warn
    // when a new state is not handled.
    return "?";
}

const char* evName(Ev e) {
    switch (e) {
        case Ev::ProductionSent: return "ProductionSent";
        case Ev::MachineStop: return "MachineStop";
        case Ev::EmergencyOff: return "EmergencyOff";
        case Ev::EmergencyOn: return "EmergencyOn";
        case Ev::CycleOff: return "CycleOff";
        case Ev::CycleOn: return "CycleOn";
    }
    return "?";
}

St current() {
    if (MachineBoard::is_in_state<MachineIdle>()) return St::Idle;
    if (MachineBoard::is_in_state<MachineCycle>()) return St::Cycle;
    if (MachineBoard::is_in_state<MachinePendingSendProduction>()) return St::Pending;
    if (MachineBoard::is_in_state<MachineEmergency>()) return St::Emergency;
    // Stopped is inferred from the other four not matching, so a further state would be reported
    // as Stopped until it gets its own check.
    return St::Stopped;
}

void send(Ev e) {
    switch (e) {
        case Ev::ProductionSent: MachineBoard::dispatch(ProductionSent{}); break;
        case Ev::MachineStop: MachineBoard::dispatch(MachineStop{}); break;
        case Ev::EmergencyOff: MachineBoard::dispatch(EmergencyOff{}); break;
        case Ev::EmergencyOn: MachineBoard::dispatch(EmergencyOn{}); break;
        case Ev::CycleOff: MachineBoard::dispatch(CycleOff{}); break;
        case Ev::CycleOn: MachineBoard::dispatch(CycleOn{}); break;
    }
}

class MachineBoardTest : public ProductionFixture {
protected:
    // Brings the machine into a state: a cycle from T0-2 s to T0 for Pending, every
    // other state entered at T0. The clock is at T0 afterwards and the queue is empty.
    void enter(St s) {
        // Two seconds early, so that the cycle for Pending can begin before T0 and end at T0. The
        // other cases move the clock to T0 before they send.
        systemMs = kT0 - 2000;
        switch (s) {
            case St::Idle: break;
            case St::Cycle: systemMs = kT0; send(Ev::CycleOn); break;
            case St::Pending:
                send(Ev::CycleOn);
                systemMs = kT0;
                send(Ev::CycleOff);
                break;
            case St::Emergency: systemMs = kT0; send(Ev::EmergencyOn); break;
            case St::Stopped: systemMs = kT0; send(Ev::MachineStop); break;
        }
        // Needed for Idle, which sends nothing and would otherwise stay two seconds behind.
        systemMs = kT0;
        // A failed ASSERT leaves only this helper, not the calling test.
        ASSERT_EQ(current(), s);
        // Discards what entering the state queued, such as the opening of a stop, so that the row
        // sees just the messages of its own event.
        drain();
    }
};

// "20231114T221320.000" is T0; every event comes 5.25 s later.
const std::string kStart = "20231114T221320.000";
const std::string kEvent = "20231114T221325.250";

// One expected transition: the messages in queue order, then the three SYSTEM bits as they stand
// after the event.
struct Row {
    St from;
    Ev event;
    St to;
    std::vector<std::string> messages;
    bool inCycle, inIdle, inEmergency;
};

TEST_F(MachineBoardTest, EveryStateAndEvent) {
    // An opening carries the start time and leaves the end field empty; the closing fills in both.
    // A repeated EmergencyOn queues this same text again, with the time of the new event.
    const std::string emergOpen = "EMERG 1;SN1;" + kEvent + ";;";
    // Most pairs change nothing and queue nothing. Where two messages are listed, the older period
    // is closed before the new one opens, so a reader of the queue never sees them overlap.
    const std::vector<Row> rows = {
        {St::Idle, Ev::ProductionSent, St::Idle, {}, false, false, false},
        {St::Idle, Ev::MachineStop, St::Stopped, {"IDLE 1;SN1;" + kEvent + ";;"}, false, true, false},
        {St::Idle, Ev::EmergencyOff, St::Idle, {}, false, false, false},
        {St::Idle, Ev::EmergencyOn, St::Emergency, {emergOpen}, false, false, true},
        {St::Idle, Ev::CycleOff, St::Idle, {}, false, false, false},
        {St::Idle, Ev::CycleOn, St::Cycle, {}, true, false, false},

        {St::Cycle, Ev::ProductionSent, St::Cycle, {}, true, false, false},
        {St::Cycle, Ev::MachineStop, St::Cycle, {}, true, false, false},
        {St::Cycle, Ev::EmergencyOff, St::Cycle, {}, true, false, false},
        // The abandoned cycle no longer shows as running.
        {St::Cycle, Ev::EmergencyOn, St::Emergency, {emergOpen}, false, false, true},
        {St::Cycle, Ev::CycleOff, St::Pending, {}, false, false, false},
        {St::Cycle, Ev::CycleOn, St::Cycle, {}, true, false, false},

        {St::Pending, Ev::ProductionSent, St::Idle, {}, false, false, false},
        {St::Pending, Ev::MachineStop, St::Pending, {}, false, false, false},
        {St::Pending, Ev::EmergencyOff, St::Pending, {}, false, false, false},
        // The finished cycle goes out before the emergency opens.
        {St::Pending,
         Ev::EmergencyOn,
         St::Emergency,
         {"PROD SN1;20231114T221318.000;" + kStart + ";0;0;1;0", emergOpen},
         false,
         false,
         true},
        {St::Pending, Ev::CycleOff, St::Pending, {}, false, false, false},
        {St::Pending, Ev::CycleOn, St::Pending, {}, false, false, false},

        {St::Emergency, Ev::ProductionSent, St::Emergency, {}, false, false, true},
        {St::Emergency, Ev::MachineStop, St::Emergency, {}, false, false, true},
        {St::Emergency, Ev::EmergencyOff, St::Idle, {"EMERG 0;SN1;" + kStart + ";" + kEvent + ";"}, false, false,
         false},
        {St::Emergency, Ev::EmergencyOn, St::Emergency, {emergOpen}, false, false, true},
        {St::Emergency, Ev::CycleOff, St::Emergency, {}, false, false, true},
        {St::Emergency, Ev::CycleOn, St::Emergency, {}, false, false, true},

        {St::Stopped, Ev::ProductionSent, St::Stopped, {}, false, true, false},
        {St::Stopped, Ev::MachineStop, St::Stopped, {}, false, true, false},
        {St::Stopped, Ev::EmergencyOff, St::Stopped, {}, false, true, false},
        // The stop is closed where the emergency begins.
        {St::Stopped,
         Ev::EmergencyOn,
         St::Emergency,
         {"IDLE 0;SN1;" + kStart + ";" + kEvent + ";3;", emergOpen},
         false,
         false,
         true},
        {St::Stopped, Ev::CycleOff, St::Stopped, {}, false, true, false},
        {St::Stopped, Ev::CycleOn, St::Cycle, {"IDLE 0;SN1;" + kStart + ";" + kEvent + ";3;"}, true, false, false},
    };
    // Five states times six events. This catches a forgotten row, but not one listed twice in
    // place of another.
    ASSERT_EQ(rows.size(), 30u);
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(stName(row.from)) + " + " + evName(row.event));
        manager->resetForTest();
        MachineBoard::setMachineStateItems(item("SYSTEM", "IN_CYCLE"), item("SYSTEM", "IN_IDLE"),
                                           item("SYSTEM", "IN_EMERGENCY"));
        // The bits live in the data block, not in the state machine. Clearing them gives each row
        // the same start, whatever the previous one left on.
        for (auto name : {"IN_CYCLE", "IN_IDLE", "IN_EMERGENCY"}) item("SYSTEM", name)->setBool(false, 0);
        // Shows up as the 3 in the IDLE 0 messages; the IDLE 1 opening leaves that field empty.
        MachineBoard::stopType = 3;
        enter(row.from);
        // Moves from T0 to the time in kEvent: 22:13:20.000 plus 5250 ms is 22:13:25.250.
        advance(5250);
        send(row.event);
        EXPECT_EQ(current(), row.to);
        EXPECT_EQ(drain(), row.messages);
        EXPECT_EQ(itemBit("IN_CYCLE"), row.inCycle);
        EXPECT_EQ(itemBit("IN_IDLE"), row.inIdle);
        EXPECT_EQ(itemBit("IN_EMERGENCY"), row.inEmergency);
        // With a queue present nothing may be held back, not even when two messages go out for one
        // event.
        EXPECT_TRUE(MachineBoard::heldMessages.empty());
    }
}

TEST_F(MachineBoardTest, ClosingACycleRecordsItsPiecesForTheCadence) {
    struct Case {
        std::int64_t count;
        bool systemBlock;
        std::vector<std::int32_t> records;
        bool inCycleAfter;
    };
    const std::vector<Case> cases = {
        {0, true, {1}, false},     // no count: one piece
        {4, true, {4}, false},     //
        {-2, true, {-2}, false},   // a negative count stays negative
        {5, false, {}, true},      // SYSTEM block off: no record, IN_CYCLE left alone
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        manager->resetForTest();
        // Only the cycle item is connected, as no stop or emergency is dispatched in this test.
        MachineBoard::setMachineStateItems(item("SYSTEM", "IN_CYCLE"), nullptr, nullptr);
        ConfigManager::getInstance()->setSystemDatablockActive(c.systemBlock);
        // Set after the reset and before the cycle, so that it is in place when CycleOff closes
        // the period.
        MachineBoard::productionCount = c.count;
        MachineBoard::dispatch(CycleOn{});
        // Holds for the last case too: CycleOn sets the bit even with the SYSTEM block switched
        // off, while CycleOff then does not clear it.
        EXPECT_TRUE(itemBit("IN_CYCLE"));
        advance(1000);
        MachineBoard::dispatch(CycleOff{});
        std::vector<std::int32_t> pieces;
        for (const auto& r : MachineBoard::cadenceRecords) pieces.push_back(r.pieces);
        EXPECT_EQ(pieces, c.records);
        EXPECT_EQ(item("SYSTEM", "IN_CYCLE")->getBit(0), c.inCycleAfter);
        // The end of the period is recorded in all four cases, also where no cadence record is
        // made.
        EXPECT_EQ(MachineBoard::periodEnd, systemMs);
        // The bit may still be on here. Cleared, it lets the check after the next CycleOn prove
        // that the event set it.
        item("SYSTEM", "IN_CYCLE")->setBool(false, 0);
    }
}

TEST_F(MachineBoardTest, WithoutQueueOpeningsAreDroppedAndClosingsWait) {
    // Removes the queue from the manager; the fixture keeps its own pointer and registers the same
    // queue again later.
    QueueManager::getInstance()->closeAll();

    // Emergency: no opening message and no item; the closing keeps the machine there.
    MachineBoard::dispatch(EmergencyOn{});
    EXPECT_TRUE(MachineBoard::is_in_state<MachineEmergency>());
    // The period itself has begun all the same: the closing further down carries T0 as its start.
    EXPECT_FALSE(itemBit("IN_EMERGENCY"));
    advance(1000);
    MachineBoard::dispatch(EmergencyOff{});
    EXPECT_TRUE(MachineBoard::is_in_state<MachineEmergency>());
    // The failed closing already stored an end time, one second after T0. The next attempt
    // replaces it, so the message ends at 22:13:22, when it could be sent, and not at 22:13:21.
    EXPECT_EQ(MachineBoard::periodEnd, systemMs);

    // Once the queue is back the closing goes out.
    QueueManager::getInstance()->addQueue("001", queue);
    advance(1000);
    MachineBoard::dispatch(EmergencyOff{});
    EXPECT_TRUE(MachineBoard::is_in_state<MachineIdle>());
    EXPECT_EQ(drain(), (std::vector<std::string>{"EMERG 0;SN1;20231114T221320.000;20231114T221322.000;"}));

    // Stop: the closing waits for the queue too.
    MachineBoard::dispatch(MachineStop{});
    // Removes the opening of the stop, which still found a queue.
    drain();
    QueueManager::getInstance()->closeAll();
    // Unlike an emergency, a new cycle does not force the machine out of the stop. State and bit
    // stay as they are until the closing can be queued.
    MachineBoard::dispatch(CycleOn{});
    EXPECT_TRUE(MachineBoard::is_in_state<MachineStopped>());
    EXPECT_TRUE(itemBit("IN_IDLE"));
}

// The machine leaves the stop for the emergency even when the closing cannot be queued:
// the closing is held and goes out first, so a later stop does not overwrite the period.
TEST_F(MachineBoardTest, StopClosedByAnEmergencyWithoutQueueIsHeldAndSentFirst) {
    MachineBoard::stopType = 3;
    MachineBoard::dispatch(MachineStop{});
    drain();
    QueueManager::getInstance()->closeAll();
    // The stop thus lasts from 22:13:20.000 to 22:13:25.250, the period that the held message must
    // keep.
    advance(5250);
    MachineBoard::dispatch(EmergencyOn{});
    EXPECT_TRUE(MachineBoard::is_in_state<MachineEmergency>());
    // The bit follows the state and not the message, which is still waiting at this point.
    EXPECT_FALSE(itemBit("IN_IDLE"));

    QueueManager::getInstance()->addQueue("001", queue);
    // The emergency ends at 22:13:26.250, and the new stop begins at that same instant.
    advance(1000);
    MachineBoard::dispatch(EmergencyOff{});
    MachineBoard::dispatch(MachineStop{});
    // No EMERG 1 appears, because that opening found no queue and openings are not held. The held
    // IDLE 0 comes out ahead of the closing that found the queue again.
    EXPECT_EQ(drain(), (std::vector<std::string>{"IDLE 0;SN1;20231114T221320.000;20231114T221325.250;3;",
                                                 "EMERG 0;SN1;20231114T221325.250;20231114T221326.250;",
                                                 "IDLE 1;SN1;20231114T221326.250;;"}));
    EXPECT_TRUE(MachineBoard::heldMessages.empty());
}

TEST_F(MachineBoardTest, EmergencyOffWithoutPeriodReturnsToIdleSilently) {
    MachineBoard::dispatch(EmergencyOn{});
    drain();
    // Zero marks that no period is open, so there is nothing to close and no message to wait for.
    MachineBoard::periodStart = 0;
    MachineBoard::dispatch(EmergencyOff{});
    EXPECT_TRUE(MachineBoard::is_in_state<MachineIdle>());
    EXPECT_TRUE(drain().empty());
}

TEST_F(MachineBoardTest, PendingProductionIsHeldWhenAnEmergencyFindsNoQueue) {
    // Appears as the 7 near the end of the PROD message, which shows that the count is kept when
    // the message is held.
    MachineBoard::productionCount = 7;
    MachineBoard::dispatch(CycleOn{});
    advance(300);
    MachineBoard::dispatch(CycleOff{});
    QueueManager::getInstance()->closeAll();
    MachineBoard::dispatch(EmergencyOn{});
    EXPECT_TRUE(MachineBoard::is_in_state<MachineEmergency>());
    // Exactly one entry: the finished cycle is held, while the opening of the emergency is
    // dropped.
    EXPECT_EQ(MachineBoard::heldMessages,
              std::deque<std::string>{"PROD SN1;20231114T221320.000;20231114T221320.300;0;0;7;0"});
}

TEST_F(MachineBoardTest, PendingProductionWithoutCountIsDroppedByAnEmergency) {
    // A zero count is treated differently here than for the cadence, where the same cycle is
    // recorded as one piece.
    MachineBoard::productionCount = 0;
    MachineBoard::dispatch(CycleOn{});
    advance(300);
    MachineBoard::dispatch(CycleOff{});
    MachineBoard::dispatch(EmergencyOn{});
    // The emergency starts at .300, as no time passes after the cycle ends. It opens although the
    // production before it was dropped.
    EXPECT_EQ(drain(), (std::vector<std::string>{"EMERG 1;SN1;20231114T221320.300;;"}));
    EXPECT_EQ(logCount("PRODUCTION COUNT IS 0, DROPPING MESSAGE"), 1);
}

TEST_F(MachineBoardTest, EntryActionsWriteTheirDebugLines) {
    // The five events walk through Cycle, Pending, Idle, Stopped and Emergency, so each state is
    // entered at least once. The order matters: a stop is ignored while a cycle runs or its
    // production is pending.
    MachineBoard::dispatch(CycleOn{});
    MachineBoard::dispatch(CycleOff{});
    MachineBoard::dispatch(ProductionSent{});
    MachineBoard::dispatch(MachineStop{});
    MachineBoard::dispatch(EmergencyOn{});
    // At least one line each, since a state such as Idle may be entered more than once.
    for (auto text : {"DEBUG: MachineIdle", "DEBUG: Machine IN Cycle", "DEBUG: MachinePendingSendProduction",
                      "DEBUG: MachineStopped", "DEBUG: MachineEmergency"})
        EXPECT_GE(logCount(text), 1) << text;
}

}  // namespace
}  // namespace vexo::test
