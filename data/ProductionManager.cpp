/*
 * Polls the production signals and turns their edges into events for MachineBoard, which holds the
 * machine state that both sides share. A run begins with beginThread, which looks up the block and
 * its items; turn then repeats until a stop is asked for, and depends on that lookup having
 * succeeded. Within a turn the values are read first, so that an event dispatched later finds the
 * count, stop type and side of the same turn. Edges are found by comparing with the last* members,
 * which outlive a thread run, while the cached items and one-time log flags are renewed by each
 * run.
 */
#include "data/ProductionManager.h"

#include "core/ConfigManager.h"
#include "core/DeviceIds.h"
#include "core/Log.h"
#include "data/Data.h"
#include "data/DataBlock.h"
#include "data/DataManager.h"
#include "data/MachineBoard.h"
#include "machines/DeviceManager.h"
#include "machines/IDevice.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

namespace vexo {

namespace {

std::shared_ptr<ProductionManager>& instanceHolder() {
    static std::shared_ptr<ProductionManager> instance;
    return instance;
}

// The decimal integer at the start of a text, as the standard long conversion reads it
// (leading blanks, an optional sign), limited to the 32-bit signed range. Empty, packed
// or other non-numeric text gives nothing.
std::optional<std::int64_t> leadingInt32(const std::string& text) {
    // A text such as " -7;x" gives -7, because what follows the digits is ignored, while
    // "3000000000" gives nothing because it exceeds INT32_MAX.
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoll sets errno only on failure, so an old ERANGE left here would reject a good number.
    errno = 0;
    const long long v = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return static_cast<std::int64_t>(v);
}

constexpr auto kTurnPause = std::chrono::milliseconds(10);
constexpr auto kCadenceWindow = std::chrono::seconds(61);
// A queue that is missing or does not store is tried again once a second rather than at
// every turn: a failing store logs each attempt.
constexpr auto kQueueRetryPause = std::chrono::seconds(1);

}  // namespace

std::shared_ptr<ProductionManager> ProductionManager::getInstance() {
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    auto& holder = instanceHolder();
    // The static mutex is needed because the language guards only the initialisation of the
    // holder, not this check and reset. The private constructor rules out make_shared.
    if (!holder) holder.reset(new ProductionManager());
    return holder;
}

ProductionManager::ProductionManager()
    : lastCadenceUpdate(MachineBoard::steadyNow()),
      sleeper_([](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }) {
    MachineBoard::startMachine();
}

// A std::thread that is still joinable when destroyed terminates the process, so it must be joined
// or detached here. Detaching covers the case where the last reference is dropped on the
// production thread, which cannot join itself.
ProductionManager::~ProductionManager() {
    requestStop();
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else thread_.join();
    }
}

// The function is swapped without a lock, so it has to be set before the loop runs.
void ProductionManager::setSleeper(std::function<void(std::chrono::milliseconds)> sleeper) {
    sleeper_ = std::move(sleeper);
}

void ProductionManager::resetForTest() {
    lastCycle = false;
    // EMERG is active low: true means no emergency, so a first turn with the input high sees no
    // edge.
    lastEmerg = true;
    lastStatePiece = false;
    pieceFlag = false;
    sendRequested = false;
    emergPending_ = false;
    stopRequested_ = false;
    lastCadenceUpdate = MachineBoard::steadyNow();
    MachineBoard::resetForTest();
}

void ProductionManager::start() {
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (thread_.joinable()) {
        if (running_) {
            VLOG_WARNING << "ProductionManager: production thread already running";
            return;
        }
        // The finished thread is still joinable, and assigning a new std::thread over a joinable
        // one would terminate the process.
        thread_.join();
    }
    stopRequested_ = false;
    // Set before the thread exists, so that isRunning is already true when start returns, and so
    // that a body ending at once cannot have its false overwritten.
    running_ = true;
    thread_ = std::thread([this] {
        updateProduction();
        running_ = false;
    });
}

void ProductionManager::join() {
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool ProductionManager::stopping() {
    return stopRequested_ || DeviceManager::getInstance()->isStopping();
}

void ProductionManager::initMachineStateItems() {
    auto dm = DataManager::getInstance();
    auto system = dm->getSystemDataBlock();
    if (!system) return;
    MachineBoard::setMachineStateItems(system->getData("IN_CYCLE"), system->getData("IN_IDLE"),
                                       system->getData("IN_EMERGENCY"));
    dm->addMachineStateNodes();
}

bool ProductionManager::getStatusBit(const std::shared_ptr<Data>& item, const std::string& name) {
    auto bit = item ? item->getDataBit(name) : nullptr;
    if (!bit) {
        // insert reports true only for a name not yet in the set, which limits the warning to the
        // first miss. A null item takes this path too.
        if (missingBitsReported_.insert(name).second) {
            VLOG_WARNING << "WARNING: databit " << name << " not found!";
        }
        return false;
    }
    if (bit->forced) return bit->forcedValue;
    return item->getBit(bit->position);
}

void ProductionManager::checkIdleTimeout() {
    const auto idle = std::chrono::duration_cast<std::chrono::seconds>(MachineBoard::steadyNow() -
                                                                       MachineBoard::idleSince);
    // The cast drops fractions: with a timeout of 60, an idle time of 59.9 s counts as 59 and does
    // not stop the machine yet.
    if (idle.count() >= ConfigManager::getInstance()->getStateTimeoutSeconds()) {
        MachineBoard::dispatch(MachineStop{});
    }
}

void ProductionManager::updateCadence() {
    if (!ConfigManager::getInstance()->isSystemDatablockActive()) return;
    const auto now = MachineBoard::steadyNow();
    if (now - lastCadenceUpdate < std::chrono::seconds(1)) return;
    auto& records = MachineBoard::cadenceRecords;
    // Expiry works from the back and ends at the first record young enough, so it relies on the
    // oldest record being last. When the final record expires, the sum of 0 is still written once;
    // after that the empty list skips the block.
    if (!records.empty()) {
        while (!records.empty() && now - records.back().time >= kCadenceWindow) records.pop_back();
        auto system = DataManager::getInstance()->getSystemDataBlock();
        auto cadence = system ? system->getData("CADENCE") : nullptr;
        if (cadence) {
            std::uint32_t sum = 0;
            for (const auto& r : records) sum += static_cast<std::uint32_t>(r.pieces);
            cadence->setDWord(sum);
            DataManager::getInstance()->updateOpcUaNode(cadence);
        }
    }
    lastCadenceUpdate = now;
}

void ProductionManager::updateProduction() {
    VLOG_INFO << "Starting updateProduction Thread";
    if (!beginThread()) return;
    while (!stopping()) {
        turn();
        sleeper_(kTurnPause);
    }
    VLOG_INFO << "Production Thread END";
}

bool ProductionManager::beginThread() {
    initMachineStateItems();
    // Clearing the reports lets a new run log again whatever is still missing.
    missingBitsReported_.clear();
    countReported_ = stopTypeReported_ = sideReported_ = false;
    queueMissingReported_ = stopBitMissingReported_ = false;
    // The clock's epoch as retry time makes the first queue attempt due at once, whatever pause
    // the previous run left.
    queueRetryAt_ = {};
    // A fall half timed in the previous run must not count towards the filter of this one.
    emergPending_ = false;
    status_ = countItem_ = stopTypeItem_ = sideItem_ = nullptr;
    block_ = DataManager::getInstance()->getDataBlock("PRODUCTION");
    if (!block_) {
        VLOG_ERROR << "ProductionManager: data block PRODUCTION not found, production thread not running";
        return false;
    }
    status_ = block_->getData("PRODUCTION_STATUS");
    if (!status_) {
        VLOG_ERROR << "ProductionManager: item PRODUCTION_STATUS not found, production thread not running";
        block_.reset();
        return false;
    }
    // These three may be null: readNumber skips a missing item, and MachineBoard then keeps its
    // value.
    countItem_ = block_->getData("PRODUCTION_COUNT");
    stopTypeItem_ = block_->getData("STOP_TYPE");
    sideItem_ = block_->getData("PRODUCTION_SIDE");
    // Read once per run, so a changed setting takes effect at the next thread start, unlike the
    // settings that turn reads each time.
    sideFromBoard_ = ConfigManager::getInstance()->isSidePositionActive();
    return true;
}

void ProductionManager::readNumber(const std::shared_ptr<Data>& item, std::int64_t& target, bool& reported) {
    if (!item) return;
    const std::string text = item->toString();
    if (auto v = leadingInt32(text)) {
        target = *v;
        reported = false;
        return;
    }
    if (!reported) {
        reported = true;
        VLOG_WARNING << "ProductionManager: " << item->getName() << " does not hold a number, keeping "
                     << target;
    }
}

void ProductionManager::turn() {
    auto config = ConfigManager::getInstance();
    // Held messages go first. If they cannot be queued, the retry pause set here also holds back
    // the production message in step 9, so it does not overtake them.
    queueHeldMessages();

    // 1. Count, stop type and side, in this order.
    readNumber(countItem_, MachineBoard::productionCount, countReported_);
    readNumber(stopTypeItem_, MachineBoard::stopType, stopTypeReported_);
    if (sideItem_) {
        // readNumber needs a 64-bit target, so the byte goes through a local that starts with the
        // current side and keeps it when the text is no number. Only the low 8 bits are stored:
        // 256 becomes 0 and -1 becomes 255.
        std::int64_t side = MachineBoard::productionSide;
        readNumber(sideItem_, side, sideReported_);
        MachineBoard::productionSide = static_cast<std::uint8_t>(side & 0xFF);
    }

    // 2. The status bits.
    const bool cycle = getStatusBit(status_, "CYCLE");
    bool statePiece = getStatusBit(status_, "STATE_PIECE");
    const bool emerg = getStatusBit(status_, "EMERG");
    sendRequested = getStatusBit(status_, "SEND");

    // 3. Side from the I/O board's inputs.
    if (sideFromBoard_) {
        auto device = block_->getDevice();
        if (device && device->getId() == device_ids::kProductionSide) {
            const bool i0 = getStatusBit(status_, "I0");
            const bool i1 = getStatusBit(status_, "I1");
            const bool i2 = getStatusBit(status_, "I2");
            // I0 is the highest bit: I0 = 1, I1 = 0, I2 = 1 gives side 5. This replaces the side
            // read from the item in step 1.
            MachineBoard::productionSide = static_cast<std::uint8_t>(4 * i0 + 2 * i1 + i2);
            // With the side taken from these inputs, STATE_PIECE is ignored for the rest of the
            // turn, so it neither marks a piece nor opens a cycle.
            statePiece = false;
        }
    }
    const bool independentInputs = config->getCycleFuncType() == 1;
    MachineBoard::pieceField = independentInputs ? pieceFlag : statePiece;

    // 4. Cadence.
    updateCadence();

    // 5. Emergency input, active low. A fall opens an emergency only when the input is
    // still active MIN_MILLISECONDS_EMERGENCY ms later; meanwhile the turns go on.
    if (emerg != lastEmerg) {
        // lastEmerg stays true while the fall is being timed, which brings every following turn
        // back here. With a minimum of 50 ms, a fall first seen at 0 ms is dispatched by the first
        // turn at 50 ms or later; with 0 it is dispatched in the same turn.
        if (!emerg && !MachineBoard::is_in_state<MachineEmergency>()) {
            const auto now = MachineBoard::steadyNow();
            if (!emergPending_) {
                emergPending_ = true;
                emergSince_ = now;
            }
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - emergSince_);
            if (waited.count() >= config->getMinMillisecondsEmergency()) {
                emergPending_ = false;
                MachineBoard::dispatch(EmergencyOn{});
                lastEmerg = emerg;
            }
        } else if (!emerg) {
            // Active again while the machine still holds an emergency whose closing could
            // not be queued: that emergency is still open and covers this one.
            emergPending_ = false;
            lastEmerg = emerg;
        } else {
            emergPending_ = false;
            MachineBoard::dispatch(EmergencyOff{});
            lastEmerg = emerg;
        }
    } else {
        emergPending_ = false;  // a short drop of the input: no emergency
    }

    // 6. Cycle time limit.
    const int minCycle = config->getMinMillisecondsCycle();
    // The setting acts as an upper limit: with 5000, a cycle whose input is still on is closed by
    // the first turn 5000 ms or more after periodStart. The last* values are left alone, so the
    // held input does not open a new cycle until an input changes.
    if (minCycle > 0 && MachineBoard::is_in_state<MachineCycle>() && (lastCycle || lastStatePiece) &&
        MachineBoard::nowMillis() - MachineBoard::periodStart >= minCycle) {
        MachineBoard::dispatch(CycleOff{});
    }

    // 7./8. Cycle inputs.
    if (independentInputs) {
        if (cycle != lastCycle || statePiece != lastStatePiece) {
            lastCycle = cycle;
            lastStatePiece = statePiece;
            // The order matters: when both inputs are on, CYCLE wins and the flag ends false. When
            // both go off, the flag keeps its value, so a period opened by STATE_PIECE alone is
            // still marked as a piece when CycleOff closes it.
            if (statePiece) pieceFlag = true;
            if (cycle) pieceFlag = false;
            MachineBoard::pieceField = pieceFlag;
            if (cycle || statePiece) {
                MachineBoard::dispatch(CycleOn{});
                // Either input going on sends CycleOn, even if the other was on already; CycleOff
                // needs both to be off.
                VLOG_DEBUG << "TO CYCLE ON CycleIndependentInput";
            } else if (MachineBoard::is_in_state<MachineCycle>()) {
                MachineBoard::dispatch(CycleOff{});
                VLOG_DEBUG << "TO CYCLE OFF CycleIndependentInput";
            }
        }
    } else if (cycle != lastCycle) {
        lastCycle = cycle;
        if (cycle) {
            MachineBoard::dispatch(CycleOn{});
            VLOG_DEBUG << "TO CYCLE ON";
        } else if (MachineBoard::is_in_state<MachineCycle>()) {
            // The state check skips the event when no cycle is open any more, for instance after
            // the time limit in step 6 closed it.
            MachineBoard::dispatch(CycleOff{});
            VLOG_DEBUG << "TO CYCLE OFF";
        }
    }

    // 9. Production message.
    if (MachineBoard::is_in_state<MachinePendingSendProduction>() && sendRequested && MachineBoard::periodEnd != 0 &&
        queueRetryDue()) {
        // Only NotQueued leaves the machine in the pending state; any other result counts as done
        // and moves it on.
        if (MachineBoard::sendProduction() == MachineBoard::ProductionResult::NotQueued) {
            queueFailed("production message kept pending");  // a later turn tries again
        } else {
            queueMissingReported_ = false;
            MachineBoard::dispatch(ProductionSent{});
        }
    }

    // 10. Stop request or idle timeout.
    if (MachineBoard::is_in_state<MachineIdle>()) stopRequest();
}

void ProductionManager::queueHeldMessages() {
    if (MachineBoard::heldMessages.empty() || !queueRetryDue()) return;
    // Clearing the flag after a success lets the next outage be logged again.
    if (MachineBoard::flushHeldMessages()) queueMissingReported_ = false;
    else queueFailed("held messages kept");
}

void ProductionManager::queueFailed(const char* what) {
    // Held messages and the production message share this time, so a failure of either one delays
    // both.
    queueRetryAt_ = MachineBoard::steadyNow() + kQueueRetryPause;
    if (!queueMissingReported_) {
        queueMissingReported_ = true;
        VLOG_ERROR << "ProductionManager: queue 001 missing or not storing, " << what;
    }
}

bool ProductionManager::queueRetryDue() const { return MachineBoard::steadyNow() >= queueRetryAt_; }

void ProductionManager::stopRequest() {
    auto management = DataManager::getInstance()->getDataBlock("PRODUCTION_MANAGEMENT");
    auto status = management ? management->getData("PRODUCTION_MANAGEMENT_STATUS") : nullptr;
    if (!status) {
        checkIdleTimeout();
        return;
    }
    auto bit = status->getDataBit("START_END_PRODUCTION");
    if (!bit) {
        // Without the bit there is no request to read: the idle timeout applies.
        if (!stopBitMissingReported_) {
            stopBitMissingReported_ = true;
            VLOG_WARNING << "WARNING: databit START_END_PRODUCTION not found!";
        }
        checkIdleTimeout();
        return;
    }
    // A cleared bit is the request to stop. While it is set the machine may stay idle without
    // limit, since the idle timeout is checked only when the item or the bit is missing.
    if (!status->getBit(bit->position)) MachineBoard::dispatch(MachineStop{});
}

}  // namespace vexo
