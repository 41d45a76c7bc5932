/*
 * Steps on-delay timers whose state is split in two: the start time and running flag sit in a map
 * under timersMutex_, while the values an expression sees sit in the items of the timer's block.
 * readAll hands the blocks to readRegisters, which copies the timer's state out, works on the
 * items and stores the state back. connect has to come first, because a disconnected device steps
 * nothing.
 */
#include "machines/TimersDevice.h"

#include "core/Log.h"
#include "data/DataBlock.h"

namespace vexo {

TimersDevice::TimersDevice(std::string deviceId) : InternalDevice(std::move(deviceId)) {}

TimersDevice::~TimersDevice() {
    // A device closed by DeviceManager has reported its state already; a destructor
    // running during process teardown must not reach the queues any more.
    if (isConnected()) disconnect();
}

int16_t TimersDevice::connect() {
    setConnected(true);
    return 0;
}

void TimersDevice::disconnect() {
    {
        std::lock_guard<std::mutex> lock(timersMutex_);
        timers.clear();
    }
    setConnected(false);
}

void TimersDevice::addTimer(const std::string& name, std::shared_ptr<DataBlock> block) {
    std::lock_guard<std::mutex> lock(timersMutex_);
    if (timers.count(name)) return;
    TimerState state;
    state.start = now();
    state.block = std::move(block);
    timers.emplace(name, std::move(state));
}

bool TimersDevice::anyRunning() const {
    std::lock_guard<std::mutex> lock(timersMutex_);
    for (const auto& [name, state] : timers)
        if (state.running) return true;
    return false;
}

std::size_t TimersDevice::timerCount() const {
    std::lock_guard<std::mutex> lock(timersMutex_);
    return timers.size();
}

void TimersDevice::readAll() {
    // readRegisters locks timersMutex_ itself and the mutex is not recursive, so the blocks are
    // copied out first; the shared pointers keep them alive if disconnect clears the map
    // meanwhile.
    std::vector<std::shared_ptr<DataBlock>> blocks;
    {
        std::lock_guard<std::mutex> lock(timersMutex_);
        for (const auto& [name, state] : timers)
            if (state.block) blocks.push_back(state.block);
    }
    for (const auto& block : blocks) readRegisters(block);
}

int TimersDevice::readRegisters(std::shared_ptr<DataBlock> block) {
    if (!isConnected() || !block) return 1;
    auto enable = block->getData("ENABLE");
    auto elapsed = block->getData("ELAPSED");
    auto count = block->getData("COUNT");
    auto reset = block->getData("RESET");
    auto value = block->getData("VALUE");
    const std::string key = block->getId();
    if (!enable || !elapsed || !count || !reset || !value) {
        bool first;
        {
            std::lock_guard<std::mutex> lock(timersMutex_);
            // insert reports true only for a key not yet in the set, and disconnect leaves the set
            // alone, so a reconnect does not repeat the message.
            first = reportedIncomplete_.insert(key).second;
        }
        if (first) {
            VLOG_ERROR << "TimersDevice: timer block " << key
                       << " lacks one of the items ENABLE, ELAPSED, COUNT, RESET, VALUE; not stepped";
        }
        return 1;
    }

    TimerState state;
    {
        std::lock_guard<std::mutex> lock(timersMutex_);
        auto it = timers.find(key);
        if (it != timers.end()) state = it->second;
    }
    // The items are set outside the timers lock: item setters take the expression lock.
    const TimePoint t = now();
    // RESET acts only while ELAPSED is off. With ENABLE on, the branch below starts the timer
    // again in this same step, so a held RESET keeps VALUE at 0.
    if (reset->getBit(0) && !elapsed->getBit(0)) {
        value->setDWord(0);
        elapsed->setBool(false, 0);
        state.start = t;
        state.running = false;
    }
    const bool enabled = enable->getBit(0);
    const bool done = elapsed->getBit(0);
    if (enabled && !state.running && !done) {
        state.start = t;
        state.running = true;
    } else if (enabled && state.running) {
        // With a COUNT of 500, a step 480 ms after the start stores 480 and keeps counting; one at
        // 510 ms stores 510, sets ELAPSED and stops, so VALUE stays at 510 until ENABLE falls.
        auto ms = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t - state.start).count());
        uint32_t preset = count->getDWord();
        value->setDWord(ms);
        elapsed->setBool(ms >= preset, 0);
        state.running = ms < preset;
    } else if (!enabled) {
        state.start = t;
        state.running = false;
        value->setDWord(0);
        elapsed->setBool(false, 0);
    }
    {
        std::lock_guard<std::mutex> lock(timersMutex_);
        // Only the two timing fields go back, so a block that addTimer stored stays in the entry.
        TimerState& stored = timers[key];
        stored.start = state.start;
        stored.running = state.running;
    }
    return 0;
}

}  // namespace vexo
