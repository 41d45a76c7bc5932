#pragma once
// The few services of the logger, the configuration, the data memory, the queues and
// the command texts that the device framework uses, gathered in one place so the
// device code reads the same whatever module supplies them.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/DataBlock.h"

namespace vexo {
class DataBlock;
class IQueue;
}

namespace vexo::services {

void logError(const std::string& text);
void logWarning(const std::string& text);
void logInfo(const std::string& text);
void logDebug(const std::string& text);
bool infoEnabled();

std::string blockId(const DataBlock& block);
std::string blockName(const DataBlock& block);

// Sets bit 0 of the first SYSTEM item whose name contains `itemName`, when the SYSTEM
// block exists.
void setSystemActiveBit(const std::string& itemName, bool flag);

// Queue "001" as it is now; nullptr while none exists.
std::shared_ptr<IQueue> mainQueue();
bool hasMainQueue();
// Creates the queue registry now, so that it is destroyed after the caller's own
// process-wide object (devices closed at exit still report to queue "001").
void keepQueuesAlive();
// Appends the text to queue "001"; false when the queue does not exist.
bool enqueueMain(const std::string& text);
void queueDeviceStatus(const std::string& id, bool connected, const std::string& lastError);
void queueDebugMessage(const std::string& id, const std::string& text);
void queueAlarm(const std::string& name, int64_t startMs, int64_t endMs);

// The embedded OPC UA server's alarm list of `key` (one record per active alarm
// name), and the nodes that show it. Nothing while no server runs.
void publishAlarmList(const std::string& key, const std::vector<std::string>& names);
void addAlarmNodes(const std::string& key);

int64_t minSecondsToSend();
int publishMode();
bool productionActive();

// Publish-pass steps. sendConditionMet: the block's send condition. takeForPublication:
// the block's DB/HIS message as it is now, the block marked published at once (so a
// later block's send condition in the same pass sees it published), and in `mark`
// what undoes that. queueMessages: one pass's messages appended to queue "001" in
// one step; how many it took, always the first ones (0 without a queue).
// returnUnpublished: a message the queue did not take; the block is not counted as
// published.
struct PublicationMark {
    DataBlock::SentMark sent;
    bool modifiedCleared = false;
};
bool sendConditionMet(DataBlock& block);
std::string takeForPublication(const std::shared_ptr<DataBlock>& block, PublicationMark& mark);
std::size_t queueMessages(const std::vector<std::string>& messages);
void returnUnpublished(const std::shared_ptr<DataBlock>& block, const PublicationMark& mark);
}  // namespace vexo::services
