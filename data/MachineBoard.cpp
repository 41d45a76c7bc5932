#include "data/MachineBoard.h"

#include "core/ConfigManager.h"
#include "core/Log.h"
#include "data/Data.h"
#include "data/DataManager.h"
#include "link/CommandWsEmerg.h"
#include "link/CommandWsIdle.h"
#include "link/CommandWsProd.h"
#include "link/IQueue.h"
#include "link/QueueManager.h"

#include <mutex>
#include <utility>

namespace vexo {

namespace {

std::mutex& clockMutex() {
    static std::mutex m;
    return m;
}

MachineClock& clockStore() {
    static MachineClock clock = MachineClock::real();
    return clock;
}

struct StateItems {
    std::mutex mutex;
    std::shared_ptr<Data> inCycle;
    std::shared_ptr<Data> inIdle;
    std::shared_ptr<Data> inEmergency;
};

StateItems& stateItems() {
    static StateItems items;
    return items;
}

}  // namespace

MachineClock MachineClock::real() {
    MachineClock clock;
    clock.systemMillis = [] {
        // 100-ns ticks since 1970 divided by 10000: whole milliseconds, truncated.
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    clock.steadyNow = [] { return std::chrono::steady_clock::now(); };
    return clock;
}

void MachineBoard::setClock(MachineClock clock) {
    std::lock_guard<std::mutex> lock(clockMutex());
    clockStore() = std::move(clock);
}

std::int64_t MachineBoard::nowMillis() {
    std::function<std::int64_t()> f;
    {
        std::lock_guard<std::mutex> lock(clockMutex());
        f = clockStore().systemMillis;
    }
    return f();
}

std::chrono::steady_clock::time_point MachineBoard::steadyNow() {
    std::function<std::chrono::steady_clock::time_point()> f;
    {
        std::lock_guard<std::mutex> lock(clockMutex());
        f = clockStore().steadyNow;
    }
    return f();
}

void MachineBoard::setMachineStateItems(std::shared_ptr<Data> inCycle, std::shared_ptr<Data> inIdle,
                                        std::shared_ptr<Data> inEmergency) {
    auto& items = stateItems();
    std::lock_guard<std::mutex> lock(items.mutex);
    items.inCycle = std::move(inCycle);
    items.inIdle = std::move(inIdle);
    items.inEmergency = std::move(inEmergency);
}

std::shared_ptr<Data> MachineBoard::inCycleItem() {
    auto& items = stateItems();
    std::lock_guard<std::mutex> lock(items.mutex);
    return items.inCycle;
}

std::shared_ptr<Data> MachineBoard::inIdleItem() {
    auto& items = stateItems();
    std::lock_guard<std::mutex> lock(items.mutex);
    return items.inIdle;
}

std::shared_ptr<Data> MachineBoard::inEmergencyItem() {
    auto& items = stateItems();
    std::lock_guard<std::mutex> lock(items.mutex);
    return items.inEmergency;
}

void MachineBoard::setStateItem(const std::shared_ptr<Data>& item, bool value) {
    if (!item) return;
    item->setBool(value, 0);
    DataManager::getInstance()->updateOpcUaNode(item);
}

void MachineBoard::startMachine() {
    set_initial_state<MachineIdle>();
    start();
}

void MachineBoard::resetForTest() {
    std::lock_guard<std::recursive_mutex> lock(mutex());
    periodStart = 0;
    periodEnd = 0;
    stopStart = 0;
    productionCount = 1;
    stopType = 0;
    cadenceRecords.clear();
    productionSide = 0;
    pieceField = 0;
    heldMessages.clear();
    setMachineStateItems(nullptr, nullptr, nullptr);
    startMachine();
}

namespace {

// Held messages first: a message queued after them would reach the server out of order.
bool flushHeld(IQueue& queue) {
    auto& held = MachineBoard::heldMessages;
    while (!held.empty()) {
        if (!queue.enqueue(held.front())) return false;
        held.pop_front();
    }
    return true;
}

}  // namespace

bool MachineBoard::enqueueMessage(const std::string& text) {
    auto queue = QueueManager::getInstance()->getQueue("001");
    if (!queue) return false;
    // A store that fails (disk full, database locked) counts as a missing queue, so the
    // period stays open instead of being reported as sent.
    return flushHeld(*queue) && queue->enqueue(text);
}

bool MachineBoard::flushHeldMessages() {
    if (heldMessages.empty()) return true;
    auto queue = QueueManager::getInstance()->getQueue("001");
    return queue && flushHeld(*queue);
}

std::string MachineBoard::productionText() {
    if (productionCount <= 0) return {};
    CommandWsProd prod(periodStart, periodEnd, pieceField, productionCount, productionSide);
    return prod.getMessage();
}

MachineBoard::ProductionResult MachineBoard::sendProduction() {
    if (productionCount <= 0) {
        VLOG_DEBUG << "PRODUCTION COUNT IS 0, DROPPING MESSAGE";
    } else if (!enqueueMessage(productionText())) {
        return ProductionResult::NotQueued;
    }
    const bool dropped = productionCount <= 0;
    periodStart = 0;
    periodEnd = 0;
    return dropped ? ProductionResult::Dropped : ProductionResult::Queued;
}

// Any state + EmergencyOn.
void MachineBoard::react(const EmergencyOn&) { transit<MachineEmergency>(); }

// ---- MachineIdle ----

void MachineIdle::entry() {
    VLOG_DEBUG << "MachineIdle";
    idleSince = steadyNow();
}

void MachineIdle::react(const CycleOn&) { transit<MachineCycle>(); }

void MachineIdle::react(const MachineStop&) { transit<MachineStopped>(); }

// ---- MachineCycle ----

void MachineCycle::entry() {
    VLOG_DEBUG << "Machine IN Cycle";
    periodStart = nowMillis();
    periodEnd = 0;
    setStateItem(inCycleItem(), true);
}

void MachineCycle::react(const CycleOff&) {
    if (periodStart != 0) {
        periodEnd = nowMillis();
        if (ConfigManager::getInstance()->isSystemDatablockActive()) {
            const std::int32_t pieces =
                productionCount == 0 ? 1 : static_cast<std::int32_t>(static_cast<std::uint32_t>(productionCount));
            cadenceRecords.push_front(CadenceRecord{steadyNow(), pieces});
            setStateItem(inCycleItem(), false);
        }
    }
    transit<MachinePendingSendProduction>();
}

// An emergency abandons the running cycle: no production message for it, and the
// SYSTEM item must not go on showing "in cycle" through the emergency.
void MachineCycle::react(const EmergencyOn&) {
    setStateItem(inCycleItem(), false);
    transit<MachineEmergency>();
}

// ---- MachinePendingSendProduction ----

void MachinePendingSendProduction::entry() { VLOG_DEBUG << "MachinePendingSendProduction"; }

void MachinePendingSendProduction::react(const ProductionSent&) { transit<MachineIdle>(); }

// The cycle is finished; the emergency would overwrite its period, so its production
// message goes out first. When queue "001" is missing or refuses it the text is held and
// queued once the queue takes messages again.
void MachinePendingSendProduction::react(const EmergencyOn&) {
    if (periodStart != 0 && periodEnd != 0) {
        const std::string text = productionText();
        if (sendProduction() == ProductionResult::NotQueued) {
            heldMessages.push_back(text);
            periodStart = 0;
            periodEnd = 0;
        }
    }
    transit<MachineEmergency>();
}

// ---- MachineEmergency ----

void MachineEmergency::entry() {
    VLOG_DEBUG << "MachineEmergency";
    periodStart = nowMillis();
    periodEnd = 0;
    CommandWsEmerg emerg(periodStart, 0);
    if (enqueueMessage(emerg.getMessage())) setStateItem(inEmergencyItem(), true);
}

void MachineEmergency::react(const EmergencyOff&) {
    if (periodStart == 0) {
        transit<MachineIdle>();
        return;
    }
    periodEnd = nowMillis();
    CommandWsEmerg emerg(periodStart, periodEnd);
    if (!enqueueMessage(emerg.getMessage())) return;  // the period stays open
    periodStart = 0;
    periodEnd = 0;
    setStateItem(inEmergencyItem(), false);
    transit<MachineIdle>();
}

// ---- MachineStopped ----

void MachineStopped::entry() {
    VLOG_DEBUG << "MachineStopped";
    stopStart = nowMillis();
    CommandWsIdle idle(stopStart, 0, 0);
    if (enqueueMessage(idle.getMessage())) setStateItem(inIdleItem(), true);
}

void MachineStopped::react(const CycleOn&) {
    if (stopStart == 0) {
        transit<MachineCycle>();
        return;
    }
    CommandWsIdle idle(stopStart, nowMillis(), static_cast<std::int32_t>(static_cast<std::uint32_t>(stopType)));
    if (!enqueueMessage(idle.getMessage())) return;  // the stop stays open
    stopStart = 0;
    setStateItem(inIdleItem(), false);
    transit<MachineCycle>();
}

// The stop ends where the emergency begins: close it first, so every opened stop
// period is closed once and IN_IDLE does not stay set through the emergency. The
// machine leaves MachineStopped whatever the queue does, so a closing the queue cannot
// take now is held rather than left to a later stop, which would overwrite it.
void MachineStopped::react(const EmergencyOn&) {
    if (stopStart != 0) {
        CommandWsIdle idle(stopStart, nowMillis(), static_cast<std::int32_t>(static_cast<std::uint32_t>(stopType)));
        if (!enqueueMessage(idle.getMessage())) heldMessages.push_back(idle.getMessage());
        stopStart = 0;
        setStateItem(inIdleItem(), false);
    }
    transit<MachineEmergency>();
}

}  // namespace vexo
