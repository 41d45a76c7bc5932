#pragma once
// Time sources of the data memory, the expressions and the timers. The production
// code reads the real clocks; tests switch to a manual clock and step it, so no test
// depends on sleeping.
#include <chrono>
#include <cstdint>

namespace vexo {

class DataClock {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;

    // Monotonic time (periods, quiet times, execution times).
    static SteadyTime steadyNow();
    // Wall-clock time in whole seconds since 1970 (cron schedules, calendar functions).
    static int64_t wallSeconds();
    // The same clock in milliseconds (how far into its second the wall clock is).
    static int64_t wallMillis();

    // Test control: once manual, both clocks only move when told to.
    static void setManual(SteadyTime steady, int64_t wallSeconds);
    static void advance(std::chrono::milliseconds step);   // moves both clocks
    static void setWallSeconds(int64_t seconds);
    static void useRealClocks();
    static bool isManual();
};

}  // namespace vexo
