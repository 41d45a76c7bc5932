#include "machines/DeviceServices.h"

#include "core/ConfigManager.h"
#include "core/Log.h"
#include "core/PackedText.h"
#include "link/CommandWsAlarm.h"
#include "link/CommandWsDebug.h"
#include "link/CommandWsDevStat.h"
#include "link/CommandWsReadDB.h"
#include "link/QueueManager.h"
#include "data/DataBlock.h"
#include "data/DataManager.h"
#include "machines/OPCUAServerDevice.h"

// Temporary bridge: the data memory and queues are wired in here as their modules
// land; until then those services are inert.
namespace vexo::services {

void logError(const std::string& text) { VLOG_ERROR << text; }
void logWarning(const std::string& text) { VLOG_WARNING << text; }
void logInfo(const std::string& text) { VLOG_INFO << text; }
void logDebug(const std::string& text) { VLOG_DEBUG << text; }
bool infoEnabled() { return logEnabled(logINFO); }

std::string blockId(const DataBlock& block) { return block.getId(); }
std::string blockName(const DataBlock& block) { return block.getName(); }

void setSystemActiveBit(const std::string& itemName, bool flag) {
    auto system = DataManager::getInstance()->getSystemDataBlock();
    if (!system) return;
    // The SYSTEM item named alias + ".ACTIVE" (exact: with aliases "M10" and "10" a
    // containment match would set M10's flag for device 10).
    if (auto item = system->getData(itemName)) item->setBool(flag, 0);
}

std::shared_ptr<IQueue> mainQueue() { return QueueManager::getInstance()->getQueue("001"); }

void keepQueuesAlive() { QueueManager::getInstance(); }

bool hasMainQueue() { return mainQueue() != nullptr; }

bool enqueueMain(const std::string& text) {
    auto queue = mainQueue();
    if (!queue) return false;
    queue->enqueue(text);
    return true;
}

void queueDeviceStatus(const std::string& id, bool connected, const std::string& lastError) {
    CommandWsDevStat command(id, connected, lastError);
    auto queue = mainQueue();
    if (!queue) return;
    if (queue->isWSMessageInQueue("DEVSTAT", id, "%", connected ? "1" : "0")) return;
    queue->enqueue(command.getMessage());
}

void queueDebugMessage(const std::string& id, const std::string& text) {
    CommandWsDebug command(id, text);
    auto queue = mainQueue();
    if (!queue) return;
    if (queue->isWSMessageInQueue("DEBUG", id, "%", packString(text))) return;
    queue->enqueue(command.getMessage());
}

void queueAlarm(const std::string& name, int64_t startMs, int64_t endMs) {
    CommandWsAlarm command(name, static_cast<uint64_t>(startMs), static_cast<uint64_t>(endMs));
    enqueueMain(command.getMessage());
}

void publishAlarmList(const std::string& key, const std::vector<std::string>& names) {
    // Every active alarm is listed, each as code 0, type 0, priority 0.
    std::vector<AlarmRecord> records;
    records.reserve(names.size());
    for (const auto& name : names) records.push_back(AlarmRecord{0, 0, 0, name});
    OPCUAServerDevice::setAlarmList(key, std::move(records));
    OPCUAServerDevice::publishAlarmList(key);
}

void addAlarmNodes(const std::string& key) {
    UA_NodeId object = OPCUAServerDevice::registerNode("tarvex", "tarvex", "tarvex system");
    if (UA_NodeId_isNull(&object)) return;
    OPCUAServerDevice::addAlarmsListVariable(key, object);
    UA_NodeId_clear(&object);
}

int64_t minSecondsToSend() { return ConfigManager::getInstance()->getMinSecToSend(); }
int publishMode() { return ConfigManager::getInstance()->getMode(); }
bool productionActive() { return ConfigManager::getInstance()->isProductionActive(); }

bool sendConditionMet(DataBlock& block) { return block.hasSendCondition() && block.evaluateSendCondition(); }

std::string takeForPublication(const std::shared_ptr<DataBlock>& block, PublicationMark& mark) {
    CommandWsReadDB command(block);
    std::string message = command.buildMessage();
    mark.sent = block->sentMark();
    block->markSent();
    // The published state and the pending machine write are apart: a writable block
    // that an expression or the server changed keeps its modified flag until its
    // device has written it (the write pass writes only modified blocks). A device
    // with no machine behind it never writes, so nothing stays pending there.
    auto device = block->getDevice();
    mark.modifiedCleared = false;
    if (!block->isWritable() || !device || !device->writesToMachine()) {
        mark.modifiedCleared = block->isModified();
        block->clearModified();
    }
    return message;
}

std::size_t queueMessages(const std::vector<std::string>& messages) {
    if (messages.empty()) return 0;
    auto queue = mainQueue();
    if (!queue) return 0;
    return queue->enqueueAll(messages);
}

void returnUnpublished(const std::shared_ptr<DataBlock>& block, const PublicationMark& mark) {
    block->restoreSentMark(mark.sent);
    if (mark.modifiedCleared) block->setModified();
}

}  // namespace vexo::services
