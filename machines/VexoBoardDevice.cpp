/*
 * Runs the loop that mirrors the board's inputs into data items and turns one of them into counted
 * production cycles. readRegisters lets prepare find the items and bit positions once, then
 * repeats pass, which has the driver fill the shared images, copies the input bits and feeds the
 * cycle input to BoardCycleFilter; the filter's next deadline limits the sleep between passes.
 * writeRegisters goes the other way, from the item through the images to the driver, and shares
 * driverMutex_ with pass. connect must come first, because prepare refuses a disconnected device.
 */
#include "machines/VexoBoardDevice.h"

#include <algorithm>

#include "core/ConfigManager.h"
#include "core/Log.h"
#include "data/Data.h"
#include "data/DataBlock.h"
#include "data/DataManager.h"

namespace vexo {

namespace board = platform::board;

// ---------------------------------------------------------------- cycle filter

BoardCycleFilter::Step BoardCycleFilter::step(bool input, int64_t now) {
    // With offsets of 500 (start), 500 (end) and 100 (input) and a filter created at 0, an input
    // that goes on at 1000 is accepted at 1100 with a count of 1. The next pass, say at 1101,
    // starts the cycle, and the first pass at or after 1601 that finds the input off ends it.
    Step out;
    if (input) {
        if (accepted_) {
            filterStart_.reset();
            cycleStep(now, out);
        } else {
            // Only the first pass of a pulse sets the start time. With an input offset of 100, on
            // at 1000, off at 1060 and on again at 1070 gives acceptance at 1170, not at 1100.
            if (!filterStart_) filterStart_ = now;
            if (now - *filterStart_ >= offsets_.inputMs) {
                filterStart_.reset();
                accepted_ = true;
                // inCycle_ rises with the accepted pulse, before cycleStep reports a start. Pulses
                // accepted while the end offset is still running are therefore counted into the
                // coming cycle.
                inCycle_ = true;
                ++count_;
            }
        }
    } else {
        // The filter starts again whenever the input is off: a pulse must last the
        // input offset without a break to count.
        filterStart_.reset();
        if (accepted_) {
            accepted_ = false;
            cycleStep(now, out);
        } else if (inCycle_) {
            cycleStep(now, out);
        }
    }
    return out;
}

std::optional<int64_t> BoardCycleFilter::nextDeadline() const {
    std::optional<int64_t> next;
    auto consider = [&](int64_t t) {
        if (!next || t < *next) next = t;
    };
    if (filterStart_) consider(*filterStart_ + offsets_.inputMs);
    // Without an accepted pulse the end offset may run out and nothing changes, so it is a
    // deadline only while inCycle_ is set.
    if (inCycle_ && cycleEnd_) consider(*cycleEnd_ + offsets_.endMs);
    // A cycle cannot end while its input is accepted as on, so a held input gives no end deadline;
    // the pass that sees it go off checks the time itself.
    if (!accepted_ && inCycle_ && cycleStart_) consider(*cycleStart_ + offsets_.startMs);
    return next;
}

void BoardCycleFilter::cycleStep(int64_t now, Step& out) {
    // Exactly one of cycleStart_ and cycleEnd_ holds a time: cycleEnd_ while a start is awaited,
    // cycleStart_ while a cycle runs. Each transition clears one and sets the other, which keeps a
    // start or an end from being reported twice.
    if (!accepted_ && inCycle_ && cycleStart_ && now - *cycleStart_ >= offsets_.startMs) {
        VLOG_DEBUG << "CYCLE END";
        inCycle_ = false;
        out.cycleEnded = true;
        out.count = count_;
        cycleStart_.reset();
        cycleEnd_ = now;
        VLOG_DEBUG << "COUNT: " << count_;
        count_ = 0;
        return;
    }
    if (inCycle_ && cycleEnd_ && now - *cycleEnd_ >= offsets_.endMs) {
        VLOG_DEBUG << "CYCLE START";
        cycleEnd_.reset();
        cycleStart_ = now;
        out.cycleStarted = true;
    }
}

// ---------------------------------------------------------------- device

VexoBoardDevice::VexoBoardDevice(std::string deviceId, DeviceContext context)
    : VexoBoardDevice(std::move(deviceId), board::boardDriverFromEnvironment(), board::processImages(),
                      std::move(context)) {}

VexoBoardDevice::VexoBoardDevice(std::string deviceId, std::unique_ptr<board::BoardDriver> driver,
                                 board::BoardImages& images, DeviceContext context)
    : IDevice(std::move(deviceId)),
      context_(std::move(context)),
      driver_(std::move(driver)),
      images_(images),
      filter_(0) {
    // The clock is set before nowMs is called, so that the filter's first time and the later
    // passes are measured on the same clock.
    if (context_.clock) setClock(context_.clock);
    filter_ = BoardCycleFilter(nowMs());
}

VexoBoardDevice::~VexoBoardDevice() {
    // No status message from a device that is going away: only the driver is released.
    std::lock_guard<std::mutex> lock(driverMutex_);
    if (driver_) driver_->close();
}

int64_t VexoBoardDevice::nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

int16_t VexoBoardDevice::connect() {
    {
        std::lock_guard<std::mutex> lock(driverMutex_);
        // disconnect leaves the driver open, so a reconnect skips the opening. A failed opening
        // does not fail connect: the device still counts as connected, its loop runs on timed
        // pauses, and the next connect tries the driver again.
        if (!driverOpen_ && driver_) {
            std::string reason;
            driverOpen_ = driver_->open(reason);
            if (!driverOpen_) {
                if (driver_->configured()) {
                    VLOG_ERROR << "VexoBoardDevice " << reason;
                } else {
                    VLOG_INFO << "VexoBoardDevice " << reason;
                }
            }
        }
    }
    // The first cycle is measured from the device's start.
    filter_ = BoardCycleFilter(nowMs());
    setConnected(true);
    VLOG_INFO << "VexoBoardDevice Connected";
    return 0;
}

void VexoBoardDevice::disconnect() {
    if (isConnected()) setConnected(false);
}

void VexoBoardDevice::setBit(const std::shared_ptr<Data>& item, int position, bool value) {
    // A bit that an item lacks has position -1, which makes this call do nothing; pass relies on
    // that and hands positions over unchecked.
    if (!item || position < 0) return;
    // Only a bit that differs is stored, so an idle pass takes no expression lock.
    if (item->getBit(position) != value) item->setBool(value, position);
}

std::optional<VexoBoardDevice::Layout> VexoBoardDevice::prepare(std::shared_ptr<DataBlock> block, int& result) {
    VLOG_DEBUG << "VexoBoardDevice readRegisters";
    // The early exits below return this -1 unless they set another code, so a new exit needs a
    // result only if it means something else.
    result = -1;
    if (!isConnected()) return std::nullopt;
    if (!block) block = context_.data->getDataBlockById("VEXO");
    if (!block) {
        VLOG_DEBUG << "VexoBoardDevice readRegisters NOT USED";
        return std::nullopt;
    }
    auto owner = block->getDevice();
    if (!owner || owner->getId() != "005") {
        VLOG_DEBUG << "VexoBoardDevice DEVICE_IDENTIFIER_QB310<->VEXO incorrect, review configuration";
        return std::nullopt;
    }
    Layout layout;
    layout.block = block;
    auto position = [](const std::shared_ptr<Data>& item, const std::string& name) {
        auto bit = item->getDataBit(name);
        if (!bit) {
            VLOG_WARNING << "VexoBoardDevice " << item->getName() << " has no bit " << name << "; it is not set";
            return -1;
        }
        return bit->getPosition();
    };
    layout.status = block->getData("PRODUCTION_STATUS");
    if (!layout.status) {
        VLOG_ERROR << "VexoBoardDevice DB not found => Switch to BOARDS INPUTS MODE";
        layout.inputs = block->getData("BOARD_DIGITAL_INPUTS");
        if (!layout.inputs) {
            VLOG_ERROR << "VexoBoardDevice BOARD_DIGITAL_INPUTS not found";
            result = 1;
            return std::nullopt;
        }
        for (int k = 0; k < 8; ++k) {
            layout.in[k] = position(layout.inputs, "I" + std::to_string(k));
            VLOG_DEBUG << "VexoBoardDevice input" << k << "Pos " << layout.in[k];
        }
    } else {
        layout.production = true;
        layout.count = block->getData("PRODUCTION_COUNT");
        layout.cycle = position(layout.status, "CYCLE");
        layout.statePiece = position(layout.status, "STATE_PIECE");
        layout.emerg = position(layout.status, "EMERG");
        layout.send = position(layout.status, "SEND");
        for (int k = 0; k < 4; ++k) {
            layout.in[k] = position(layout.status, "I" + std::to_string(k));
            VLOG_DEBUG << "VexoBoardDevice input" << k << "Pos " << layout.in[k];
        }
        // A cycle in progress and its count survive a restart of the loop; only the input has to
        // pass the filter again. The offsets are read here once, so changed settings take effect
        // when the loop next starts.
        filter_.clearAccepted();
        const auto& config = context_.config;
        BoardCycleFilter::Offsets o;
        o.startMs = config->getBoardStartOffsetMillis();
        o.endMs = config->getBoardEndOffsetMillis();
        o.inputMs = config->getInputOffsetMillis();
        filter_.setOffsets(o);
        VLOG_DEBUG << "VexoBoardDevice StartOffsetMillis " << o.startMs;
        VLOG_DEBUG << "VexoBoardDevice EndOffsetMillis " << o.endMs;
        VLOG_DEBUG << "VexoBoardDevice InputOffsetMillis " << o.inputMs;
    }
    result = 0;
    return layout;
}

void VexoBoardDevice::pass(const Layout& layout) {
    {
        // The lock covers the driver call alone and is released before any item is set. After a
        // failed read the pass goes on with the values the images hold.
        std::lock_guard<std::mutex> lock(driverMutex_);
        if (driverOpen_) {
            std::string reason;
            bool ok = driver_->fillInputs(images_, reason);
            if (!ok && !inputsFailed_) {
                VLOG_ERROR << "VexoBoardDevice " << reason;
            }
            inputsFailed_ = !ok;
        }
    }
    auto input = [&](int position) {
        return position >= 0 && position < board::kLines && images_.inputs[position].load() != 0;
    };
    if (!layout.production) {
        for (int k = 0; k < 8; ++k) setBit(layout.inputs, layout.in[k], input(layout.in[k]));
        return;
    }
    // CYCLE and SEND are left out because the cycle logic sets them. CYCLE's position only selects
    // the line to filter, and its raw level never reaches the item.
    for (int position : {layout.emerg, layout.statePiece, layout.in[0], layout.in[1], layout.in[2], layout.in[3]})
        setBit(layout.status, position, input(position));
    if (layout.cycle < 0) return;
    auto step = filter_.step(input(layout.cycle), nowMs());
    if (step.cycleEnded) {
        // The count and SEND are in place before CYCLE falls: the production thread
        // closes the cycle in the turn that sees CYCLE fall and reads the count then.
        if (layout.count) layout.count->setDWord(step.count);
        setBit(layout.status, layout.send, true);
        setBit(layout.status, layout.cycle, false);
    } else if (step.cycleStarted) {
        setBit(layout.status, layout.cycle, true);
    }
}

int VexoBoardDevice::readRegisters(std::shared_ptr<DataBlock> block) {
    int result = -1;
    auto layout = prepare(std::move(block), result);
    if (!layout) return result;
    VLOG_DEBUG << "VexoBoardDevice started Thread, to loop...";
    if (driverOpen_) driver_->resume();
    while (!isStopRequested()) {
        pass(*layout);
        // Sleep until something can change: an input (the driver wakes the wait) or a
        // deadline of the cycle logic; never less than 1 ms, so the loop never spins.
        auto wait = passPause_;
        if (layout->production) {
            // With a pause of 100 ms and a deadline 30 ms away the wait is 30 ms; a deadline
            // already past gives 1 ms. Inputs mode has no deadlines and waits for the full pause.
            if (auto deadline = filter_.nextDeadline()) {
                auto left = std::chrono::milliseconds(std::max<int64_t>(*deadline - nowMs(), 1));
                wait = std::min(wait, left);
            }
        }
        wait = std::max(wait, std::chrono::milliseconds(1));
        // The wait is made without driverMutex_, since holding it would block writeRegisters for
        // as long as the loop sleeps. Without an open driver no input change can end the pause,
        // only its time or a stop request.
        if (driverOpen_) {
            driver_->waitForInputs(wait);
        } else if (pauseUnlessStopping(wait)) {
            break;
        }
    }
    VLOG_DEBUG << "VexoBoardDevice Loop closed...";
    return 0;
}

void VexoBoardDevice::onStopRequested() {
    if (driver_) driver_->interrupt();
}

int VexoBoardDevice::writeRegisters(std::shared_ptr<DataBlock> block) {
    if (!block) return 1;
    auto item = block->getData("BOARD_DIGITAL_OUTPUTS");
    if (!item) {
        VLOG_ERROR << "BOARD_DIGITAL_OUTPUTS DB not found";
        return 1;
    }
    {
        std::lock_guard<std::mutex> lock(driverMutex_);
        // The images are updated even when the driver is not open; the write then counts as done
        // and the block is marked unmodified.
        for (int k = 0; k < board::kLines; ++k) images_.outputs[k].store(item->getBit(k) ? 1 : 0);
        if (driverOpen_) {
            std::string reason;
            bool ok = driver_->applyOutputs(images_, reason);
            if (!ok && !outputsFailed_) {
                VLOG_ERROR << "VexoBoardDevice " << reason;
            }
            outputsFailed_ = !ok;
            // Outputs that did not reach the board stay to be written.
            if (!ok) return 1;
        }
    }
    block->clearModified();
    return 0;
}

}  // namespace vexo
