#pragma once
// The machine state machine: turns the production signals of the PRODUCTION block into
// machine periods (cycles, emergencies, stops). Only the production thread
// (ProductionManager) dispatches events to it; the periods it closes go to the server as
// PROD, EMERG and IDLE messages through queue "001", and its state is mirrored in the
// SYSTEM items IN_CYCLE, IN_IDLE and IN_EMERGENCY.
//
// The current state and the period values are process-wide and survive restarts of the
// production thread (a received configuration stops and starts it again).
#include "core/Fsm.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace vexo {

class Data;

// Events.
struct ProductionSent {};
struct MachineStop {};
struct EmergencyOff {};
struct EmergencyOn {};
struct CycleOff {};
struct CycleOn {};

// The two clocks the machine and the production thread read. Period times are
// milliseconds since 1970-01-01 UTC on the system clock; idle time, cadence windows and
// the emergency filter use the monotonic clock. Tests install clocks of their own.
struct MachineClock {
    std::function<std::int64_t()> systemMillis;
    std::function<std::chrono::steady_clock::time_point()> steadyNow;

    static MachineClock real();
};

// One closed cycle for the cadence: when it closed and how many pieces it made.
struct CadenceRecord {
    std::chrono::steady_clock::time_point time;
    std::int32_t pieces = 0;
};

class MachineBoard : public Fsm<MachineBoard> {
public:
    virtual void react(const ProductionSent&) {}
    virtual void react(const MachineStop&) {}
    virtual void react(const EmergencyOff&) {}
    virtual void react(const EmergencyOn&);
    virtual void react(const CycleOff&) {}
    virtual void react(const CycleOn&) {}

    // ---- Process-wide production values (written by the production thread only) ----
    static inline std::int64_t periodStart = 0;  // open cycle or emergency; 0 = none
    static inline std::int64_t periodEnd = 0;    // end of the period being closed; 0 = not closed
    static inline std::int64_t stopStart = 0;    // open stop period; 0 = none
    static inline std::chrono::steady_clock::time_point idleSince{};
    static inline std::int64_t productionCount = 1;
    static inline std::int64_t stopType = 0;
    static inline std::deque<CadenceRecord> cadenceRecords;  // newest first
    // Side and piece field of the production message, refreshed every turn by the
    // production thread; an emergency that interrupts a pending message sends them too.
    static inline std::uint8_t productionSide = 0;
    static inline std::uint8_t pieceField = 0;
    // Closing messages (a finished cycle's PROD, a stop's IDLE close) that an emergency
    // had to queue while queue "001" was missing or refused them. They go out first, in
    // order, as soon as the queue takes messages again; nothing else is queued before them.
    static inline std::deque<std::string> heldMessages;

    // ---- Machine-state items of the SYSTEM block ----
    // Exchanged whole under a lock: the applying of a received configuration replaces
    // them while the production thread may be reading them.
    static void setMachineStateItems(std::shared_ptr<Data> inCycle, std::shared_ptr<Data> inIdle,
                                     std::shared_ptr<Data> inEmergency);
    static std::shared_ptr<Data> inCycleItem();
    static std::shared_ptr<Data> inIdleItem();
    static std::shared_ptr<Data> inEmergencyItem();

    // ---- Clocks ----
    static void setClock(MachineClock clock);
    static std::int64_t nowMillis();
    static std::chrono::steady_clock::time_point steadyNow();

    // Makes MachineIdle current and runs its entry (the production manager's start).
    static void startMachine();
    // Puts every process-wide value back to its initial value and makes MachineIdle
    // current with its entry run. For tests, which share one process.
    static void resetForTest();

    // Appends a text to queue "001" after the held messages; false when the queue does
    // not exist or did not store it (the text is then not queued).
    static bool enqueueMessage(const std::string& text);
    // Queues the held messages; true when none is left.
    static bool flushHeldMessages();

    enum class ProductionResult { Queued, Dropped, NotQueued };
    // Sends the production message of the closed cycle (periodStart, periodEnd, the
    // piece field, productionCount, productionSide). A count of 0 or less drops it with a
    // DEBUG line. Queued or dropped: the period values are reset. NotQueued (queue missing
    // or refusing): nothing changes.
    static ProductionResult sendProduction();
    // The PROD text for the current values (empty when the count is 0 or less).
    static std::string productionText();

protected:
    // Sets one machine-state item (bit 0) and refreshes its OPC UA node; skipped when
    // the item does not exist.
    static void setStateItem(const std::shared_ptr<Data>& item, bool value);
};

class MachineIdle : public MachineBoard {
public:
    void entry() override;
    void react(const CycleOn&) override;
    void react(const MachineStop&) override;
};

class MachineCycle : public MachineBoard {
public:
    void entry() override;
    void react(const CycleOff&) override;
    void react(const EmergencyOn&) override;
};

class MachinePendingSendProduction : public MachineBoard {
public:
    void entry() override;
    void react(const ProductionSent&) override;
    void react(const EmergencyOn&) override;
};

class MachineEmergency : public MachineBoard {
public:
    void entry() override;
    void react(const EmergencyOff&) override;
};

class MachineStopped : public MachineBoard {
public:
    void entry() override;
    void react(const CycleOn&) override;
    void react(const EmergencyOn&) override;
};

}  // namespace vexo
