#include "machines/DeviceServices.h"

// Temporary bridge: the logger, configuration, data memory and queues are wired in
// here as their modules land; until then every service is inert.
namespace vexo::services {

void logError(const std::string&) {}
void logWarning(const std::string&) {}
void logInfo(const std::string&) {}
void logDebug(const std::string&) {}
bool infoEnabled() { return true; }

std::string blockId(const DataBlock&) { return {}; }
std::string blockName(const DataBlock&) { return {}; }

void setSystemActiveBit(const std::string&, bool) {}

bool hasMainQueue() { return false; }
bool enqueueMain(const std::string&) { return false; }
void queueDeviceStatus(const std::string&, bool, const std::string&) {}
void queueDebugMessage(const std::string&, const std::string&) {}
void queueAlarm(const std::string&, int64_t, int64_t) {}

int64_t minSecondsToSend() { return 1; }
int publishMode() { return 0; }
bool productionActive() { return false; }

bool sendConditionMet(DataBlock&) { return false; }
void publishBlock(const std::shared_ptr<DataBlock>&) {}

}  // namespace vexo::services
