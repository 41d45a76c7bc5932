#pragma once
// Small devices for the registry tests: a thread device that loops like a polling
// connector until it is asked to stop, and a plain device that records its calls.
#include <atomic>
#include <chrono>
#include <string>

#include "machines/IDevice.h"

namespace vexo::testing {

class RecordingDevice : public IDevice {
public:
    explicit RecordingDevice(std::string id, int16_t connectResult = 0)
        : IDevice(std::move(id)), connectResult_(connectResult) {}
    int16_t connect() override {
        ++connects;
        return connectResult_;
    }
    void disconnect() override { ++disconnects; }
    void onClose() override { ++closes; }
    void tick() override { ++ticks; }
    int readRegisters(std::shared_ptr<DataBlock>) override {
        ++reads;
        return 0;
    }
    int writeRegisters(std::shared_ptr<DataBlock>) override { return 0; }
    int getDataTypeSize(int type) const override { return internalDataTypeSize(type); }
    int getAddressMode() const override { return 1; }
    int getDeviceCategory() const override { return 0; }

    std::atomic<int> connects{0}, disconnects{0}, closes{0}, ticks{0}, reads{0};

private:
    int16_t connectResult_;
};

// Polls "forever" in readRegisters(empty) with a long period: only a prompt stop
// (the stop flag waking the pause) lets the tests finish quickly.
class PollingDevice : public RecordingDevice {
public:
    explicit PollingDevice(std::string id, bool ownThread = true)
        : RecordingDevice(std::move(id)), ownThread_(ownThread) {}
    bool hasOwnThread() const override { return ownThread_; }
    int readRegisters(std::shared_ptr<DataBlock> block) override {
        if (block) return 1;
        running = true;
        while (!isStopRequested()) {
            ++passes;
            if (pauseUnlessStopping(std::chrono::hours(1))) break;
        }
        running = false;
        ++loopsEnded;
        return 0;
    }
    std::atomic<bool> running{false};
    std::atomic<int> passes{0}, loopsEnded{0};

private:
    bool ownThread_;
};

}  // namespace vexo::testing
