/*
 * Answers time queries from the real clocks or, in manual mode, from two stored counters that the
 * control methods set and step. One atomic flag selects the source at each call.
 */
#include "data/DataClock.h"

#include <atomic>
#include <ctime>

namespace vexo {

namespace {
std::atomic<bool> manual{false};
std::atomic<int64_t> steadyNs{0};   // manual monotonic time, in nanoseconds
std::atomic<int64_t> wallMs{0};     // manual wall-clock time, in milliseconds
}  // namespace

DataClock::SteadyTime DataClock::steadyNow() {
    if (manual.load(std::memory_order_acquire))
        return SteadyTime(std::chrono::nanoseconds(steadyNs.load(std::memory_order_acquire)));
    return std::chrono::steady_clock::now();
}

int64_t DataClock::wallSeconds() {
    if (manual.load(std::memory_order_acquire)) {
        int64_t ms = wallMs.load(std::memory_order_acquire);
        // Rounds down below zero too, where plain division would cut toward zero: -1500 ms gives
        // -(2499 / 1000), so -2, and -1000 ms gives -1.
        return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    }
    return static_cast<int64_t>(std::time(nullptr));
}

int64_t DataClock::wallMillis() {
    if (manual.load(std::memory_order_acquire)) return wallMs.load(std::memory_order_acquire);
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void DataClock::setManual(SteadyTime steady, int64_t seconds) {
    steadyNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(steady.time_since_epoch()).count());
    wallMs.store(seconds * 1000);
    // Set last with release order, so a reader that sees manual mode also sees both times stored
    // above.
    manual.store(true, std::memory_order_release);
}

void DataClock::advance(std::chrono::milliseconds step) {
    steadyNs.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(step).count());
    wallMs.fetch_add(step.count());
}

// Moves the wall clock alone; periods measured on the monotonic clock are unaffected.
void DataClock::setWallSeconds(int64_t seconds) { wallMs.store(seconds * 1000); }

void DataClock::useRealClocks() { manual.store(false, std::memory_order_release); }

bool DataClock::isManual() { return manual.load(std::memory_order_acquire); }

}  // namespace vexo
