#include "machines/IDevice.h"

#include "machines/DeviceManager.h"
#include "machines/DeviceServices.h"
#include "data/Data.h"
#include "data/DataClock.h"

namespace vexo {

IDevice::IDevice(std::string deviceId) : id(std::move(deviceId)), clock_([] { return DataClock::steadyNow(); }) {
    lastPublish = clock_();
    lastDebug = clock_();
}

IDevice::~IDevice() = default;

void IDevice::onClose() {}

void IDevice::tick() { publishChangedBlocks(); }

std::string IDevice::getAlias() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return alias;
}

void IDevice::setAlias(const std::string& text) {
    std::lock_guard<std::mutex> lock(stateMutex);
    alias = text;
}

std::string IDevice::getActiveVariableName() const { return getAlias() + ".ACTIVE"; }

std::string IDevice::getLastError() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return lastError;
}

void IDevice::setLastError(const std::string& text) {
    std::lock_guard<std::mutex> lock(stateMutex);
    lastError = text;
}

void IDevice::setClock(NowFunction fn) {
    clock_ = fn ? std::move(fn) : NowFunction([] { return DataClock::steadyNow(); });
}

IDevice::TimePoint IDevice::now() const { return clock_(); }

int IDevice::internalDataTypeSize(int type) {
    switch (type) {
        case BOOL: return 1;
        case BYTE: return 8;
        case WORD: return 16;
        default: return 0;
    }
}

void IDevice::requestStop(bool flag) {
    stopRequested_.store(flag);
    if (flag) {
        DeviceManager::getInstance()->wakeWaiters();
        onStopRequested();
    }
}

bool IDevice::isStopRequested() const {
    return stopRequested_.load() || DeviceManager::getInstance()->isStopping();
}

bool IDevice::pauseUnlessStopping(std::chrono::milliseconds period) const {
    if (stopRequested_.load()) return true;
    return DeviceManager::getInstance()->waitForStop(period, [this] { return stopRequested_.load(); });
}

std::vector<std::shared_ptr<DataBlock>> IDevice::getChangedBlocks() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    std::vector<std::shared_ptr<DataBlock>> out;
    out.reserve(changedBlocks.size());
    for (const auto& [key, block] : changedBlocks) out.push_back(block);
    return out;
}

void IDevice::clearChangedBlocks() {
    std::map<std::string, std::shared_ptr<DataBlock>> dropped;
    std::vector<std::map<std::string, std::shared_ptr<DataBlock>>::node_type> spare;
    std::lock_guard<std::mutex> lock(stateMutex);
    dropped.swap(changedBlocks);
    spare.swap(spareEntries);
}

void IDevice::keepSpareEntries(std::map<std::string, std::shared_ptr<DataBlock>>& done) {
    // The blocks are let go outside the state lock; the entries are kept, up to a bound.
    constexpr std::size_t kMaxSpare = 4096;
    std::vector<std::map<std::string, std::shared_ptr<DataBlock>>::node_type> entries;
    entries.reserve(done.size());
    while (!done.empty() && entries.size() < kMaxSpare) {
        entries.push_back(done.extract(done.begin()));
        entries.back().mapped().reset();
    }
    done.clear();
    std::lock_guard<std::mutex> lock(stateMutex);
    if (retired_.load()) return;
    for (auto& entry : entries) {
        if (spareEntries.size() >= kMaxSpare) break;
        spareEntries.push_back(std::move(entry));
    }
}

void IDevice::notifyChanged(const std::shared_ptr<DataBlock>& block) {
    if (!block) return;
    if (block->nameRef() == "VEXO") return;
    const std::string& key = block->idRef();
    std::lock_guard<std::mutex> lock(stateMutex);
    // Checked under the state lock: DeviceManager sets the flag before it empties the
    // set (under the same lock), so no block is recorded after that.
    if (retired_.load()) return;
    // Blocks are mostly recorded in id order (a read pass goes through them by name,
    // and names and ids sort alike as a rule): the end is tried first.
    auto at = changedBlocks.end();
    if (!changedBlocks.empty() && !(changedBlocks.rbegin()->first < key)) at = changedBlocks.lower_bound(key);
    if (at != changedBlocks.end() && at->first == key) {
        at->second = block;
    } else if (spareEntries.empty()) {
        changedBlocks.emplace_hint(at, key, block);
    } else {
        auto entry = std::move(spareEntries.back());
        spareEntries.pop_back();
        entry.key() = key;
        entry.mapped() = block;
        changedBlocks.insert(at, std::move(entry));
    }
}

void IDevice::setConnected(bool flag) {
    connected.store(flag);
    std::string errorText;
    std::string aliasText;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (flag) lastError.clear();
        errorText = lastError;
        aliasText = alias;
    }
    if (!flag) services::logError("Connection closed " + id + " - " + errorText);
    if (!aliasText.empty()) services::setSystemActiveBit(aliasText + ".ACTIVE", flag);
    sendDeviceStatus();
}

void IDevice::sendDeviceStatus() {
    bool state = connected.load();
    services::queueDeviceStatus(id, state, getLastError());
}

void IDevice::sendDebugMessage(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        TimePoint t = clock_();
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t - lastDebug).count();
        if (seconds > 5) debugSent = false;
        if (debugSent) return;
        debugSent = true;
        lastDebug = t;
    }
    services::queueDebugMessage(id, text);
}

void IDevice::publishChangedBlocks() {
    if (!services::hasMainQueue()) return;
    std::map<std::string, std::shared_ptr<DataBlock>> due;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        TimePoint t = clock_();
        int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(t - lastPublish).count() / 1000000000LL;
        if (elapsed < services::minSecondsToSend()) return;
        // Take the recorded set out under the lock; blocks recorded while this pass
        // runs wait for the next one instead of being dropped.
        due.swap(changedBlocks);
        lastPublish = t;
    }
    // The pass's messages go to the queue together (one disk write for a queue on
    // disk). Each block is marked published as its message is taken, as it would be
    // had its message been queued alone, so the send conditions of the blocks after
    // it see the same state.
    std::vector<std::shared_ptr<DataBlock>> taken;
    std::vector<std::string> messages;
    std::vector<services::PublicationMark> marks;
    for (const auto& [key, block] : due) {
        int mode = services::publishMode();
        if (mode == 0 && !services::sendConditionMet(*block)) continue;
        marks.emplace_back();
        messages.push_back(services::takeForPublication(block, marks.back()));
        taken.push_back(block);
    }
    const std::size_t queued = services::queueMessages(messages);
    keepSpareEntries(due);
    if (queued == taken.size()) return;
    // A message the queue could not store is not lost: its block is not counted as
    // published and waits for the next pass (unless a newer change has recorded it
    // again meanwhile).
    for (std::size_t i = queued; i < taken.size(); ++i) services::returnUnpublished(taken[i], marks[i]);
    std::lock_guard<std::mutex> lock(stateMutex);
    for (std::size_t i = queued; i < taken.size(); ++i)
        changedBlocks.emplace(services::blockId(*taken[i]), taken[i]);
}

IDeviceTCP::IDeviceTCP(std::string deviceId, ConnectionParams params)
    : IDevice(std::move(deviceId)), connectionParams(std::move(params)) {}

namespace {
std::mutex& providerMutex() {
    static std::mutex m;
    return m;
}
IDeviceOPCUA::ServerProvider& provider() {
    static IDeviceOPCUA::ServerProvider p;
    return p;
}
}  // namespace

IDeviceOPCUA::IDeviceOPCUA(std::string deviceId, ConnectionParams params)
    : IDeviceTCP(std::move(deviceId), std::move(params)) {}

void IDeviceOPCUA::addOPCUANodes() {}

void IDeviceOPCUA::addOPCUAMethods() {}

UA_Server* IDeviceOPCUA::getServer() const {
    ServerProvider p;
    {
        std::lock_guard<std::mutex> lock(providerMutex());
        p = provider();
    }
    return p ? p() : nullptr;
}

void IDeviceOPCUA::setServerProvider(ServerProvider p) {
    std::lock_guard<std::mutex> lock(providerMutex());
    provider() = std::move(p);
}

}  // namespace vexo
