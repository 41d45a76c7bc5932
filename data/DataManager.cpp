#include "data/DataManager.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/DeviceIds.h"
#include "core/ConfigManager.h"
#include "core/Log.h"
#include "data/DataClock.h"
#include "data/BuiltinDevices.h"
#include "data/ExpressionEngine.h"
#include "data/ExpressionManager.h"
#include "machines/DeviceManager.h"
#include "machines/IDevice.h"
#include "machines/OPCUAServerDevice.h"

namespace vexo {

std::shared_ptr<DataManager> DataManager::getInstance() {
    // Created once and never destroyed before the process ends: blocks released late
    // in the exit still find it.
    static std::shared_ptr<DataManager>* instance =
        new std::shared_ptr<DataManager>(std::shared_ptr<DataManager>(new DataManager()));
    return *instance;
}

DataManager::DataManager() = default;
DataManager::~DataManager() = default;

// A registered block with the same id as the new one is replaced (the built-in blocks,
// whose id is their name, replace their predecessor); a block of another id is never
// removed, whatever its name. A block that leaves the registry stops being variables,
// and the new block takes the names its predecessor held.
//
// The settings loader registers a block again after each item it adds; a block that is
// registered already has nothing to do then (its items register their variables as
// they are added), so loading costs the same for every item whatever the number of
// blocks.
int DataManager::addDataBlock(const std::shared_ptr<DataBlock>& block) {
    if (!block) return 0;
    {
        // The flag is cleared (under this lock) whenever a block leaves the registry.
        ExpressionLock elock(expressionMutex());
        if (block->registered) return 0;
    }
    std::vector<std::shared_ptr<DataBlock>> removed;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        auto named = blocks.find(block->getName());
        if (named != blocks.end() && named->second == block) return 0;
        auto sameId = byId.find(block->getId());
        if (sameId != byId.end()) {
            removed.push_back(sameId->second);
            blocks.erase(sameId->second->getName());
            byId.erase(sameId);
        }
        named = blocks.find(block->getName());
        if (named != blocks.end()) {
            removed.push_back(named->second);
            byId.erase(named->second->getId());
            blocks.erase(named);
        }
        blocks[block->getName()] = block;
        byId[block->getId()] = block;
        passEpoch.fetch_add(1);
        readList.reset();
        writeList.reset();
    }
    if (!removed.empty()) dropReadPlan();
    ExpressionLock elock(expressionMutex());
    for (auto& old : removed) {
        old->registered = false;
        old->unregisterVariables();
    }
    SymbolTable::addConstants();
    block->registerVariables(false);
    block->registered = true;
    return 0;
}

std::shared_ptr<DataBlock> DataManager::getDataBlock(const std::string& name) const {
    std::lock_guard<std::mutex> lock(registryMutex);
    auto it = blocks.find(name);
    return it == blocks.end() ? nullptr : it->second;
}

std::shared_ptr<DataBlock> DataManager::getDataBlockById(const std::string& id) const {
    std::lock_guard<std::mutex> lock(registryMutex);
    auto it = byId.find(id);
    return it == byId.end() ? nullptr : it->second;
}

std::shared_ptr<DataBlock> DataManager::getDataBlockByNameAndDevice(const std::string& name,
                                                                    const std::string& deviceId) const {
    std::lock_guard<std::mutex> lock(registryMutex);
    for (const auto& [n, block] : blocks) {
        auto dev = block->getDevice();
        if (n == name && dev && dev->getId() == deviceId) return block;
    }
    return nullptr;
}

std::vector<std::shared_ptr<DataBlock>> DataManager::getDataBlocksByDevice(const std::string& deviceId) const {
    std::vector<std::shared_ptr<DataBlock>> out;
    std::lock_guard<std::mutex> lock(registryMutex);
    for (const auto& [n, block] : blocks) {
        auto dev = block->getDevice();
        if (dev && dev->getId() == deviceId) out.push_back(block);
    }
    return out;
}

std::vector<std::shared_ptr<DataBlock>> DataManager::getDataBlocks() const {
    std::vector<std::shared_ptr<DataBlock>> out;
    std::lock_guard<std::mutex> lock(registryMutex);
    out.reserve(blocks.size());
    for (const auto& [n, block] : blocks) out.push_back(block);
    return out;
}

std::shared_ptr<DataBlock> DataManager::getSystemDataBlock() const {
    if (!ConfigManager::getInstance()->isSystemDatablockActive()) return nullptr;
    return getDataBlockById("SYSTEM");
}

bool DataManager::deviceHasOwnThread(const std::shared_ptr<IDevice>& device) {
    if (!device) return true;
    return device_ids::contains(device_ids::kNotInReadPass, device->getId()) || device->hasOwnThread();
}

void DataManager::setBusy(bool b) {
    std::lock_guard<std::mutex> lock(mutex);
    busy = b;
}

bool DataManager::isBusy() const {
    std::lock_guard<std::mutex> lock(mutex);
    return busy;
}

void DataManager::invalidatePassLists() { passEpoch.fetch_add(1); }

std::shared_ptr<const DataManager::PassBlocks> DataManager::passList(bool forWrite) {
    BlockList all;
    auto list = std::make_shared<PassBlocks>();
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        const auto& cached = forWrite ? writeList : readList;
        list->epoch = passEpoch.load();
        if (cached && cached->epoch == list->epoch) return cached;
        all.reserve(blocks.size());
        for (const auto& [n, block] : blocks) all.push_back(block);
    }
    // Built outside the registry lock: the device test is a virtual call.
    for (auto& block : all) {
        auto device = block->getDevice();
        if (forWrite ? (device && block->isWritable()) : !deviceHasOwnThread(device))
            list->blocks.push_back(std::move(block));
    }
    std::lock_guard<std::mutex> lock(registryMutex);
    // Kept only when nothing changed meanwhile; used for this pass anyway.
    if (list->epoch == passEpoch.load()) (forWrite ? writeList : readList) = list;
    return list;
}

// One record per block the read pass reads, in the pass's order, with what the pass
// needs of the block at hand: an idle pass walks these records and the blocks' timing
// records (BlockPassTimes) and touches a block, its device or its SYSTEM item only when
// there is something to do.
struct DataManager::ReadPlan {
    enum Kind : uint8_t {
        kRead,            // the device's readRegisters
        kReadUnrecorded,  // the device's readUnrecorded; the pass records the block
        kRecordOnly,      // nothing to read; the pass records the block
    };
    struct Record {
        DataBlock* block;
        IDevice* device;
        BlockPassTimes* times;
        Data* execItem;   // the block's SYSTEM execution-time item; null: none (or untimed)
        bool timed;       // SYSTEM is on and the block is not SYSTEM itself
        Kind kind;
    };
    uint64_t epoch = 0;
    int mode = 0;
    std::shared_ptr<DataBlock> system;
    BlockList blocks;                                // same order as records (owners)
    std::vector<std::shared_ptr<Data>> execItems;    // owners
    std::vector<Record> records;
    // The devices that leave the record of their blocks to the pass, each with the set
    // it records after every pass.
    std::vector<std::pair<std::shared_ptr<IDevice>, std::shared_ptr<const IDevice::PassReads>>> recorders;
    bool anyRecordOnly = false;
};

std::shared_ptr<DataManager::ReadPlan> DataManager::readPlan(int mode, const std::shared_ptr<DataBlock>& system) {
    const uint64_t epoch = passEpoch.load();
    if (plan && plan->epoch == epoch && plan->mode == mode && plan->system == system) return plan;
    const auto list = passList(false);
    auto next = std::make_shared<ReadPlan>();
    next->epoch = epoch;
    next->mode = mode;
    next->system = system;
    std::map<IDevice*, std::pair<std::shared_ptr<IDevice>, std::shared_ptr<IDevice::PassReads>>> recorded;
    for (const auto& block : list->blocks) {
        if (!readPermitted(block->getWritable(), mode)) continue;
        const auto& device = block->getDevice();
        ReadPlan::Record r{block.get(), device.get(), &block->passTimes(), nullptr, false, ReadPlan::kRead};
        if (device->passRecordsReads()) {
            r.kind = device->readNeedsWork(*block) ? ReadPlan::kReadUnrecorded : ReadPlan::kRecordOnly;
            if (r.kind == ReadPlan::kRecordOnly) next->anyRecordOnly = true;
            auto& entry = recorded[device.get()];
            if (!entry.first) {
                entry.first = device;
                entry.second = std::make_shared<IDevice::PassReads>();
            }
            if (IDevice::isRecordable(*block)) {
                entry.second->all.push_back(block);
                if (block->hasSendCondition()) entry.second->withCondition.push_back(block);
            }
        }
        r.timed = system && system != block;
        if (r.timed) {
            if (auto item = block->executionTimeItem(system)) {
                r.execItem = item.get();
                next->execItems.push_back(std::move(item));
            }
        }
        next->records.push_back(r);
        next->blocks.push_back(block);
    }
    const auto byId = [](const std::shared_ptr<DataBlock>& a, const std::shared_ptr<DataBlock>& b) {
        return a->idRef() < b->idRef();
    };
    for (auto& [raw, entry] : recorded) {
        std::stable_sort(entry.second->all.begin(), entry.second->all.end(), byId);
        std::stable_sort(entry.second->withCondition.begin(), entry.second->withCondition.end(), byId);
        next->recorders.emplace_back(entry.first, std::move(entry.second));
    }
    plan = next;
    return next;
}

// The read pass. A block's read, its execution time and its LAST_SENDED follow one
// another as before; the expression lock that the timing needs is held across
// consecutive blocks and let go before any device read, so a machine read never holds
// it. Blocks whose device leaves their record to the pass are recorded at the end,
// one set per device.
int DataManager::readRegisters() {
    setBusy(true);
    {
        std::lock_guard<std::mutex> passLock(readPassMutex);
        const int mode = ConfigManager::getInstance()->getMode();
        const auto current = readPlan(mode, getSystemDataBlock());
        std::unique_lock<std::recursive_mutex> elock(expressionMutex(), std::defer_lock);
        // One clock reading serves the blocks that need no device read up to the next
        // read: nothing happens in between that takes measurable time.
        auto now = DataClock::steadyNow();
        const std::size_t n = current->records.size();
        for (std::size_t i = 0; i < n; ++i) {
            ReadPlan::Record& r = current->records[i];
            // One line per block and pass: kept at DEBUG so the log does not grow by ten
            // lines a second per block.
            VLOG_DEBUG << "DataManager: readRegisters " << r.block->idRef();
            if (r.kind != ReadPlan::kRecordOnly) {
                if (elock.owns_lock()) elock.unlock();
                if (r.kind == ReadPlan::kRead)
                    r.device->readRegisters(current->blocks[i]);
                else
                    r.device->readUnrecorded(current->blocks[i]);
                now = DataClock::steadyNow();
            }
            if (r.timed && !r.execItem) {
                // The item may have been added since the plan was made; as before, a
                // missing item is reported at every pass.
                if (elock.owns_lock()) elock.unlock();
                if (auto item = r.block->executionTimeItem(current->system)) {
                    r.execItem = item.get();
                    current->execItems.push_back(std::move(item));
                } else {
                    VLOG_WARNING << r.block->getExecutionTimeName() << " not found at update execution time variable!";
                }
            }
            if (!elock.owns_lock()) elock.lock();
            DataBlock::finishReadHeld(*r.times, r.execItem, r.timed, now);
        }
        if (elock.owns_lock()) elock.unlock();
        // What a generic read does besides recording: item variables written by
        // expressions reach their items (done here once for the blocks with nothing else).
        if (current->anyRecordOnly) updateDataFromVariables();
        for (const auto& [device, reads] : current->recorders) device->recordPassReads(reads);
    }
    setBusy(false);
    return 0;
}

int DataManager::writeRegisters() {
    const auto list = passList(true);
    std::shared_ptr<DataBlock> system;
    bool systemLooked = false;
    for (const auto& block : list->blocks) {
        if (!block->isWritable() || !block->isModified()) continue;
        auto device = block->getDevice();
        device->writeRegisters(block);
        if (!systemLooked) {
            system = getSystemDataBlock();
            systemLooked = true;
        }
        if (block->getId() != "SYSTEM") block->updateExecutionTime(system);
    }
    return 0;
}

// Only expressions write the item variables, and an expression can only write the
// variables it names, so the copy-back visits the items named by the expressions
// evaluated since the last copy-back (the engine keeps that list) instead of every item
// of every block; the result is the same as a walk over all items. Each item is copied
// from its own variable only.
void DataManager::updateDataFromVariables() {
    if (!SymbolTable::mayHaveDirtyOwners()) return;
    thread_local std::vector<std::shared_ptr<DataBlock>> touched;
    touched.clear();
    {
        ExpressionLock elock(expressionMutex());
        Data::HeldExpressionLock held;
        thread_local std::vector<void*> owners;
        static uint64_t copyRound = 0;
        ++copyRound;
        SymbolTable::takeDirtyOwners(owners);
        for (void* owner : owners) {
            Data* item = static_cast<Data*>(owner);
            if (item->copyStamp == copyRound) continue;
            item->copyStamp = copyRound;
            // An unchanged numeric variable is passed over before its block is looked at.
            const bool isString = item->type == STRING;
            if (isString ? !item->stringRegistered
                         : (!item->valueRegistered || item->value == item->committedValue))
                continue;
            DataBlock* block = item->block;
            if (!block || !block->registered) continue;
            const bool changed = isString ? item->setString(item->texts->value) : item->setValue(item->value);
            if (!changed) continue;
            item->snapshotLastValueHeld();
            block->setModifiedHeld();
            if (auto shared = block->weak_from_this().lock()) {
                if (std::find(touched.begin(), touched.end(), shared) == touched.end())
                    touched.push_back(std::move(shared));
            }
        }
        owners.clear();
    }
    bool wantTurn = false;
    for (const auto& block : touched) {
        block->submitToDevice();
        // A change made outside the expression thread to a block it writes or to a
        // timer's items is acted on by its next turn, which is asked for now.
        if (!wantTurn && (block->isWritable() || (block->getDevice() && block->getDevice()->getId() == "100")))
            wantTurn = true;
    }
    if (wantTurn) ExpressionManager::requestTurn();
    touched.clear();
}

void DataManager::dropReadPlan() {
    // Not while a pass runs (it drops its plan itself when it sees the registry moved):
    // a device read may register blocks.
    std::unique_lock<std::mutex> lock(readPassMutex, std::try_to_lock);
    if (lock.owns_lock()) plan.reset();
}

void DataManager::clearDataBlocks() {
    while (isBusy()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    dropReadPlan();
    std::map<std::string, std::shared_ptr<DataBlock>> old;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        old.swap(blocks);
        byId.clear();
        passEpoch.fetch_add(1);
        readList.reset();
        writeList.reset();
    }
    ExpressionLock elock(expressionMutex());
    // Every variable goes: the table is emptied at once, and the items then only forget
    // that they were variables (no look-up per name).
    SymbolTable::clearVariables();
    for (auto& [name, block] : old) {
        block->registered = false;
        block->unregisterVariables();
    }
}

int DataManager::readBlock(const std::string& name) {
    auto block = getDataBlock(name);
    if (!block || !block->getDevice()) return -1;
    block->updateLastSended();
    return block->getDevice()->readRegisters(block);
}

int DataManager::writeBlock(const std::string& name) {
    auto block = getDataBlock(name);
    if (!block || !block->getDevice()) return -1;
    return block->getDevice()->writeRegisters(block);
}

// ---- built-in blocks -------------------------------------------------------------------

void DataManager::createSystemBlock() {
    auto config = ConfigManager::getInstance();
    if (!config->isSystemDatablockActive()) return;
    std::shared_ptr<IDevice> device = makeBuiltinDevice("000");
    auto block = std::make_shared<DataBlock>("SYSTEM", "SYSTEM", "SYSTEM", 0, device);
    block->addData("DATETIME", STRING, 1, 1, false, "", 1000, 1, "");
    block->addData("EXECUTION_TIME", DWORD, 1, 1, false, "", 1000, 1, "");
    block->addData("CADENCE", DWORD, 1, 1, false, "", 1000, 1, "");
    block->addData("IN_CYCLE", BOOL, 1, 1, false, "", 1000, 1, "");
    block->addData("IN_IDLE", BOOL, 1, 1, false, "", 1000, 1, "");
    block->addData("IN_EMERGENCY", BOOL, 1, 1, false, "", 1000, 1, "");
    block->addData("IS_ONLINE", BOOL, 1, 1, false, "", 1000, 1, "");
    block->addData("UPS_ACTIVE", BOOL, 1, 1, false, "", 1000, 1, "");
    const int seconds = config->getSystemDatablockSecondsToSend();
    if (seconds > 0) block->setSendCondition("SYSTEM.LAST_SENDED>=" + std::to_string(seconds));
    for (const auto& dev : DeviceManager::getInstance()->getDevices())
        block->addData(dev->getActiveVariableName(), BOOL, 1, 1, false, "", 1000, 1, "");
    addDataBlock(block);
}

void DataManager::createAlarmsBlock(int count) {
    std::shared_ptr<IDevice> device = makeBuiltinDevice("003");
    auto block = std::make_shared<DataBlock>("ALARMS", "ALARMS", "ALARMS", 0, device);
    for (int i = 0; i < count; ++i) {
        const std::string name = std::to_string(i);
        block->addData(name, BOOL, 1, 1, false, "", 1000, 1, "");
        registerBuiltinAlarm(device, name);
    }
    addDataBlock(block);
}

void DataManager::createTimerBlocks(int count) {
    std::shared_ptr<IDevice> device = makeBuiltinDevice("100");
    for (int i = 0; i < count; ++i) {
        // Appended, not "T" + to_string(i): GCC 12 warns wrongly about the latter at -O2.
        std::string name("T");
        name += std::to_string(i);
        auto block = std::make_shared<DataBlock>(name, name, name, 0, device);
        block->addData("ENABLE", BOOL, 1, 1, false, "", 1000, 1, "");
        block->addData("ELAPSED", BOOL, 1, 1, false, "", 1000, 1, "");
        block->addData("COUNT", DWORD, 1, 1, false, "", 1000, 1, "");
        block->addData("RESET", BOOL, 1, 1, false, "", 1000, 1, "");
        block->addData("VALUE", DWORD, 1, 1, false, "", 1000, 1, "");
        addBuiltinTimer(device, name, block);
        addDataBlock(block);
    }
}

// ---- OPC UA ---------------------------------------------------------------------------------

void DataManager::addMachineStateNodes() {
    addOpcUaVariable(DWORD, "CADENCE", "Cadence", "Machine cadence");
    addOpcUaVariable(BOOL, "IN_CYCLE", "Cycle", "Machine in cycle");
    addOpcUaVariable(BOOL, "IN_IDLE", "Stopped", "Machine in stop status");
    addOpcUaVariable(BOOL, "IN_EMERGENCY", "Emergency", "Machine in emergency status");
}

void DataManager::addOpcUaVariable(int type, const std::string& nodeName, const std::string& displayName,
                                   const std::string& description) {
    OPCUAServerDevice::addVariableNodeNs(1, type, description, displayName, nodeName, UA_NODEID_NULL);
}

void DataManager::updateOpcUaNode(const std::shared_ptr<Data>& item) { OPCUAServerDevice::writeItemValue(item); }

}  // namespace vexo
