/*
 * Serves both directions: the full constructor composes a device's status text, while the default
 * one makes an object for the server's request, with an empty message.
 */
#include "link/CommandWsDevStat.h"

#include "core/PackedText.h"
#include "link/CommandWsFormat.h"

namespace vexo {

// The id stays NONE until ParseData sets it, so an object built this way needs that call before
// the link can recognise it.
CommandWsDevStat::CommandWsDevStat() = default;

CommandWsDevStat::CommandWsDevStat(const std::string& deviceId, bool connected,
                                   const std::string& text) {
    message_ = "DEVSTAT " + commandws::serialNumber() + ";" + deviceId + ";" + commandws::now() +
               ";" + (connected ? "1" : "0") + ";" + packString(text);
    setCommandId(CommandWsId::DEVSTAT);
}

std::vector<std::string> CommandWsDevStat::getArguments() { return {"DEVSTAT"}; }

bool CommandWsDevStat::ParseData(const std::vector<std::string>&, std::size_t) {
    setCommandId(CommandWsId::DEVSTAT);
    return true;
}

}  // namespace vexo
