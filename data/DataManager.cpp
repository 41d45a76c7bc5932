#include "data/DataManager.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/DeviceIds.h"
#include "core/ConfigManager.h"
#include "core/Log.h"
#include "data/BuiltinDevices.h"
#include "data/ExpressionEngine.h"
#include "machines/DeviceManager.h"
#include "machines/IDevice.h"
#include "machines/OPCUAServerDevice.h"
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
int DataManager::addDataBlock(const std::shared_ptr<DataBlock>& block) {
    if (!block) return 0;
    std::vector<std::shared_ptr<DataBlock>> removed;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        for (auto it = blocks.begin(); it != blocks.end();) {
            if (it->second != block && (it->second->getId() == block->getId() || it->first == block->getName())) {
                removed.push_back(it->second);
                it = blocks.erase(it);
            } else {
                ++it;
            }
        }
        blocks[block->getName()] = block;
    }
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
    for (const auto& [name, block] : blocks)
        if (block->getId() == id) return block;
    return nullptr;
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
    {
        // The built-in SYSTEM block is registered under its id: no scan needed.
        std::lock_guard<std::mutex> lock(registryMutex);
        auto it = blocks.find("SYSTEM");
        if (it != blocks.end() && it->second->getId() == "SYSTEM") return it->second;
    }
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

int DataManager::readRegisters() {
    setBusy(true);
    const int mode = ConfigManager::getInstance()->getMode();
    for (const auto& block : getDataBlocks()) {
        if (!readPermitted(block->getWritable(), mode)) continue;
        auto device = block->getDevice();
        if (deviceHasOwnThread(device)) continue;
        // One line per block and pass: kept at DEBUG so the log does not grow by ten
        // lines a second per block.
        VLOG_DEBUG << "DataManager: readRegisters " << block->getId();
        device->readRegisters(block);
        if (block->getId() != "SYSTEM") block->updateExecutionTime();
        block->updateLastSended();
    }
    setBusy(false);
    return 0;
}

int DataManager::writeRegisters() {
    for (const auto& block : getDataBlocks()) {
        if (!block->isWritable() || !block->isModified()) continue;
        auto device = block->getDevice();
        if (!device) continue;
        device->writeRegisters(block);
        if (block->getId() != "SYSTEM") block->updateExecutionTime();
    }
    return 0;
}

// Only expressions write the item variables, and an expression can only write the
// variables it names, so the copy-back visits the items named by the expressions
// evaluated since the last copy-back (the engine keeps that list) instead of every item
// of every block; the result is the same as a walk over all items. Each item is copied
// from its own variable only.
void DataManager::updateDataFromVariables() {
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
            const bool changed = isString ? item->setString(item->stringValue) : item->setValue(item->value);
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
    for (const auto& block : touched) block->submitToDevice();
    touched.clear();
}

void DataManager::clearDataBlocks() {
    while (isBusy()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::map<std::string, std::shared_ptr<DataBlock>> old;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        old.swap(blocks);
    }
    ExpressionLock elock(expressionMutex());
    for (auto& [name, block] : old) {
        block->registered = false;
        block->unregisterVariables();
    }
    SymbolTable::clearVariables();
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
