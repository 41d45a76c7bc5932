/*
 * Composes a debug text once, stamped with the serial number and current time; parsing ignores the
 * fields and only sets the id.
 */
#include "link/CommandWsDebug.h"

#include "core/PackedText.h"
#include "link/CommandWsFormat.h"

namespace vexo {

CommandWsDebug::CommandWsDebug(const std::string& code, const std::string& text) {
    // Only the free text goes through packString; the code is inserted as given.
    message_ = "DEBUG " + commandws::serialNumber() + ";" + code + ";" + commandws::now() + ";" +
               packString(text);
    setCommandId(CommandWsId::DEBUG);
}

std::vector<std::string> CommandWsDebug::getArguments() { return {"DEBUG"}; }

bool CommandWsDebug::ParseData(const std::vector<std::string>&, std::size_t) {
    setCommandId(CommandWsId::DEBUG);
    return true;
}

}  // namespace vexo
