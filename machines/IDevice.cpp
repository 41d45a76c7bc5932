#include "machines/IDevice.h"

#include "core/Constants.h"
#include "machines/DeviceManager.h"
#include "machines/DeviceServices.h"
#include "data/Data.h"
#include "data/DataClock.h"
#include "data/DataManager.h"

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

namespace {
// Visits, in ascending id order, the union of a recorded map and a pass's set (both in
// id order); an id in both is visited once. Two different blocks of one id (one of
// them recorded before a reload replaced it): the one the data memory holds now.
// Call without the state lock.
template <typename Visit>
void forEachRecorded(const std::map<std::string, std::shared_ptr<DataBlock>>& map,
                     const std::vector<std::shared_ptr<DataBlock>>* set, Visit visit) {
    auto m = map.begin();
    std::size_t i = 0;
    const std::size_t n = set ? set->size() : 0;
    while (m != map.end() || i < n) {
        if (i == n || (m != map.end() && !((*set)[i]->idRef() < m->first))) {
            if (i < n && (*set)[i]->idRef() == m->first) {
                const auto& fromSet = (*set)[i++];
                if (fromSet != m->second && DataManager::getInstance()->getDataBlockById(m->first) == fromSet) {
                    visit(fromSet);
                    ++m;
                    continue;
                }
            }
            visit(m->second);
            ++m;
        } else {
            visit((*set)[i++]);
        }
    }
}
}  // namespace

std::vector<std::shared_ptr<DataBlock>> IDevice::getChangedBlocks() const {
    std::map<std::string, std::shared_ptr<DataBlock>> map;
    std::shared_ptr<const PassReads> reads;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        map = changedBlocks;
        reads = passReads;
    }
    std::vector<std::shared_ptr<DataBlock>> out;
    out.reserve(map.size() + (reads ? reads->all.size() : 0));
    forEachRecorded(map, reads ? &reads->all : nullptr,
                    [&](const std::shared_ptr<DataBlock>& block) { out.push_back(block); });
    return out;
}

void IDevice::clearChangedBlocks() {
    std::map<std::string, std::shared_ptr<DataBlock>> dropped;
    std::vector<std::map<std::string, std::shared_ptr<DataBlock>>::node_type> spare;
    std::shared_ptr<const PassReads> reads;
    std::lock_guard<std::mutex> lock(stateMutex);
    dropped.swap(changedBlocks);
    spare.swap(spareEntries);
    reads.swap(passReads);
}

bool IDevice::readNeedsWork(const DataBlock&) const { return true; }

void IDevice::readUnrecorded(const std::shared_ptr<DataBlock>& block) { readRegisters(block); }

void IDevice::recordPassReads(const std::shared_ptr<const PassReads>& reads) {
    if (!reads) return;
    std::shared_ptr<const PassReads> previous;   // let go outside the state lock
    std::lock_guard<std::mutex> lock(stateMutex);
    if (retired_.load() || passReads == reads) return;
    if (passReads) {
        // Not published yet (the publish period has not come): its blocks stay recorded.
        for (const auto& block : passReads->all) changedBlocks.emplace(block->idRef(), block);
    }
    previous = std::move(passReads);
    passReads = reads;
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

bool IDevice::isRecordable(const DataBlock& block) { return block.nameRef() != BLOCK_VEXO; }

void IDevice::notifyChanged(const std::shared_ptr<DataBlock>& block) {
    if (!block) return;
    if (!isRecordable(*block)) return;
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
    std::shared_ptr<const PassReads> reads;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        TimePoint t = clock_();
        int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(t - lastPublish).count() / 1000000000LL;
        if (elapsed < services::minSecondsToSend()) return;
        // Take the recorded set out under the lock; blocks recorded while this pass
        // runs wait for the next one instead of being dropped.
        due.swap(changedBlocks);
        reads.swap(passReads);
        lastPublish = t;
    }
    // The pass's messages go to the queue together (one disk write for a queue on
    // disk). Each block is marked published as its message is taken, as it would be
    // had its message been queued alone, so the send conditions of the blocks after
    // it see the same state. In mode 0 a block without a send condition is never
    // published, so of a read pass's set only the blocks with one are looked at.
    const int mode = services::publishMode();
    const std::vector<std::shared_ptr<DataBlock>>* fromPass =
        reads ? (mode == 0 ? &reads->withCondition : &reads->all) : nullptr;
    std::vector<std::shared_ptr<DataBlock>> taken;
    std::vector<std::string> messages;
    std::vector<services::PublicationMark> marks;
    forEachRecorded(due, fromPass, [&](const std::shared_ptr<DataBlock>& block) {
        if (mode == 0 && !services::sendConditionMet(*block)) return;
        marks.emplace_back();
        messages.push_back(services::takeForPublication(block, marks.back()));
        taken.push_back(block);
    });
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
