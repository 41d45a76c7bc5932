#pragma once
// The digital inputs and outputs of the gateway board (device "005"), on the board
// driver of platform/BoardIo.h. Its device thread copies the eight inputs into the
// board block (the block with id "VEXO", which must belong to device "005"):
//  - production mode (the block has PRODUCTION_STATUS): the bits EMERG, STATE_PIECE and
//    I0..I3 follow the inputs at their positions, and the cycle input (the input at
//    CYCLE's position) goes through a glitch filter and the cycle logic that raise
//    CYCLE, end the cycle with SEND and store the pulse count in PRODUCTION_COUNT;
//  - inputs mode (BOARD_DIGITAL_INPUTS instead): bit Ik's position follows that input.
// writeRegisters copies bits 0..7 of BOARD_DIGITAL_OUTPUTS to the outputs.
//
// The loop never spins: between two passes it sleeps until an input changes (the
// driver's change events) or the cycle logic's next deadline comes, at least 1 ms and
// at most 100 ms; times come from the device's steady clock in whole milliseconds.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "machines/DeviceContext.h"
#include "machines/IDevice.h"
#include "platform/BoardIo.h"

namespace vexo {

class Data;

// The cycle input's glitch filter and the cycle logic, on whole milliseconds.
// A pulse is accepted once the input has been on for the input offset without a break
// (any pass that sees the input off starts the filter again, so short pulses never add
// up). Every accepted pulse counts. A cycle starts at an accepted pulse at least the
// end offset after the previous cycle end, and ends at the first pass with the input
// accepted off at least the start offset after the cycle start.
class BoardCycleFilter {
public:
    struct Offsets {
        int64_t startMs = 500;
        int64_t endMs = 500;
        int64_t inputMs = 100;
    };
    struct Step {
        bool cycleStarted = false;
        bool cycleEnded = false;
        uint32_t count = 0;  // the pulses of the cycle that ended
    };

    // `lastCycleEndMs`: the time the first cycle is measured from (the device's start).
    explicit BoardCycleFilter(int64_t lastCycleEndMs = 0) : cycleEnd_(lastCycleEndMs) {}

    void setOffsets(Offsets offsets) { offsets_ = offsets; }
    // Forgets the accepted state of the input (a new loop starts from "off").
    void clearAccepted() {
        accepted_ = false;
        filterStart_.reset();
    }
    Step step(bool input, int64_t nowMs);

    // The earliest time at which a step could change something while the input stays
    // as it is (the filter accepting a held pulse, a cycle starting or ending), or
    // nullopt when only an input change can.
    std::optional<int64_t> nextDeadline() const;

    bool accepted() const { return accepted_; }
    bool inCycle() const { return inCycle_; }
    uint32_t count() const { return count_; }

private:
    void cycleStep(int64_t nowMs, Step& out);

    Offsets offsets_;
    std::optional<int64_t> filterStart_;
    bool accepted_ = false;
    bool inCycle_ = false;
    std::optional<int64_t> cycleStart_;
    std::optional<int64_t> cycleEnd_;
    uint32_t count_ = 0;
};

class VexoBoardDevice : public IDevice {
public:
    // The driver the deployment configured, on the process's images. The board has no
    // link to open, close or retry and polls every millisecond, so it keeps a loop of
    // its own instead of the polling runtime's per-block passes.
    explicit VexoBoardDevice(std::string id, DeviceContext context = DeviceContext::process());
    VexoBoardDevice(std::string id, std::unique_ptr<platform::board::BoardDriver> driver,
                    platform::board::BoardImages& images, DeviceContext context = DeviceContext::process());
    ~VexoBoardDevice() override;

    // Opens the driver (its state logged once), marks the device connected and logs
    // "VexoBoardDevice Connected"; 0.
    int16_t connect() override;
    void disconnect() override;
    // The loop never records the board block for publishing.
    void tick() override {}
    // The loop (device thread): 0 when it ends, 1 when the board block has neither
    // PRODUCTION_STATUS nor BOARD_DIGITAL_INPUTS, -1 when the device is not connected or
    // the block is missing or belongs to another device.
    int readRegisters(std::shared_ptr<DataBlock> block) override;
    // Copies bits 0..7 of BOARD_DIGITAL_OUTPUTS to the outputs: 0 on success, 1 when the
    // block has no such item or the outputs could not be applied.
    int writeRegisters(std::shared_ptr<DataBlock> block) override;
    int getDataTypeSize(int type) const override { return internalDataTypeSize(type); }
    int getAddressMode() const override { return 1; }
    int getDeviceCategory() const override { return 0; }

    // What a loop found in the board block.
    struct Layout {
        std::shared_ptr<DataBlock> block;
        bool production = false;
        std::shared_ptr<Data> status;  // PRODUCTION_STATUS (production mode)
        std::shared_ptr<Data> count;   // PRODUCTION_COUNT (may be absent)
        std::shared_ptr<Data> inputs;  // BOARD_DIGITAL_INPUTS (inputs mode)
        // Production mode: CYCLE, STATE_PIECE, EMERG, SEND, I0..I3; inputs mode: I0..I7.
        // -1 for a bit the item lacks (never set).
        int cycle = -1, statePiece = -1, emerg = -1, send = -1;
        int in[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    };
    // Finds the board block and its items (log lines as the loop starts); the loop's
    // result code when it cannot run.
    std::optional<Layout> prepare(std::shared_ptr<DataBlock> block, int& result);
    // One pass of the loop: reads the inputs and applies them.
    void pass(const Layout& layout);

    // The longest wait between two passes (100 ms). The loop waits for an input change
    // from the driver, or until the cycle logic's next deadline, at least 1 ms.
    void setPassPause(std::chrono::milliseconds pause) { passPause_ = pause; }
    // Ends the driver wait of the loop at once.
    void onStopRequested() override;
    const BoardCycleFilter& filter() const { return filter_; }

private:
    int64_t nowMs() const;
    static void setBit(const std::shared_ptr<Data>& item, int position, bool value);

    DeviceContext context_;
    std::unique_ptr<platform::board::BoardDriver> driver_;
    platform::board::BoardImages& images_;
    std::mutex driverMutex_;  // the driver: device thread (inputs) and writers (outputs)
    bool driverOpen_ = false;
    bool inputsFailed_ = false;   // reported once until the driver reads again
    bool outputsFailed_ = false;  // reported once until the driver writes again
    std::chrono::milliseconds passPause_{100};
    BoardCycleFilter filter_;
};

}  // namespace vexo
