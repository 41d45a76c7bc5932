#pragma once
// The lists of device ids with fixed roles, in one table: DeviceManager (threads, the
// device-status request, a reload), the data memory's read pass and the settings loader
// read them from here.
//
// The thread list and the read-pass list are not the same, and each keeps its own
// behaviour rather than being made to agree:
//  - "010" gets a thread but its blocks stay in the read pass (the read-pass list never
//    named it), so they are read by both;
//  - "002" and "100" stay out of the read pass without a thread: the timers device "100"
//    is stepped only by the expression thread, and "002" is the device a reload keeps
//    running, whose blocks the read pass has never read.
// Whatever its id, a device whose class polls in its own loop (IDevice::hasOwnThread())
// gets a thread and stays out of the read pass.
#include <array>
#include <string_view>

namespace vexo::device_ids {

// Devices that get a thread of their own from DeviceManager whatever their class.
inline constexpr std::array<std::string_view, 5> kOwnThread = {"005", "006", "007", "008", "010"};
// Devices whose blocks the main loop's read pass leaves alone.
inline constexpr std::array<std::string_view, 6> kNotInReadPass = {"005", "008", "002", "006", "007", "100"};
// Devices the server's device-status request sends no status message for.
inline constexpr std::array<std::string_view, 6> kNoStatusReport = {"000", "001", "003", "005", "006", "008"};
// Devices a reload leaves connected.
inline constexpr std::array<std::string_view, 2> kKeptConnectedOnReload = {"001", "002"};
// Devices a reload leaves registered, and whose received entries it does not create.
inline constexpr std::array<std::string_view, 3> kKeptOnReload = {"001", "002", "009"};
// The device whose board inputs give the production side bits.
inline constexpr std::string_view kProductionSide = "005";

template <size_t N>
constexpr bool contains(const std::array<std::string_view, N>& ids, std::string_view id) {
    for (auto candidate : ids)
        if (candidate == id) return true;
    return false;
}

}  // namespace vexo::device_ids
