/*
 * Composes the start text at construction from the serial number, the current time and a last
 * message time. The default constructor fetches that last time from AppManager and delegates, so
 * both build the same layout.
 */
#include "link/CommandWsStart.h"

#include "app/AppManager.h"
#include "link/CommandWsFormat.h"

namespace vexo {

CommandWsStart::CommandWsStart() : CommandWsStart(AppManager::getInstance()->getStartupQueueTime()) {}

CommandWsStart::CommandWsStart(const std::string& lastMessageTime) {
    message_ = "START " + commandws::serialNumber() + ";" + commandws::now() + ";" + lastMessageTime;
    setCommandId(CommandWsId::START);
}

std::vector<std::string> CommandWsStart::getArguments() { return {"START"}; }

bool CommandWsStart::ParseData(const std::vector<std::string>&, std::size_t) {
    setCommandId(CommandWsId::START);
    return true;
}

}  // namespace vexo
