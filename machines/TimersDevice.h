#pragma once
// The internal device "100": on-delay timers for user expressions. The data memory
// creates one timer block per timer ("T0", "T1", ...) with the items ENABLE, ELAPSED,
// COUNT (preset in ms), RESET and VALUE (elapsed ms), and adds each block here; the
// expression thread steps every timer with readAll() on each pass of its loop.
#include <map>
#include <set>

#include "machines/InternalDevice.h"

namespace vexo {

class TimersDevice : public InternalDevice {
public:
    struct TimerState {
        TimePoint start{};
        bool running = false;
        std::shared_ptr<DataBlock> block;
    };

    explicit TimersDevice(std::string id = "100");
    ~TimersDevice() override;

    int16_t connect() override;
    // Drops every timer and marks the device disconnected.
    void disconnect() override;
    // One timer step for the block; 1 when not connected, the block is empty or it
    // lacks one of the timer items (logged once per block), else 0.
    int readRegisters(std::shared_ptr<DataBlock> block) override;
    int getDeviceCategory() const override { return 3; }

    // Adds a timer under the name (the block id); an existing entry stays unchanged.
    void addTimer(const std::string& name, std::shared_ptr<DataBlock> block);
    // Steps every timer that has a block, in ascending id order.
    void readAll();
    // Whether a timer is counting (its next step changes its items); a timer that is
    // off, or elapsed and still enabled, stays as it is until an item of it changes.
    bool anyRunning() const;
    std::size_t timerCount() const;

private:
    mutable std::mutex timersMutex_;
    std::map<std::string, TimerState> timers;  // guarded by timersMutex_
    std::set<std::string> reportedIncomplete_;  // guarded by timersMutex_
};

}  // namespace vexo
