/*
 * Applies a received mode to the shared ConfigManager during parsing, so parsing has a lasting
 * effect beyond this object.
 */
#include "link/CommandWsSetMode.h"

#include "core/ConfigManager.h"
#include "core/Log.h"
#include "core/StringUtils.h"
#include "link/CommandWsFormat.h"

namespace vexo {

CommandWsSetMode::CommandWsSetMode() = default;

std::vector<std::string> CommandWsSetMode::getArguments() { return {"SETMODE"}; }

bool CommandWsSetMode::ParseData(const std::vector<std::string>& fields, std::size_t count) {
    // Checked before anything is stored, so a refusal leaves both mode_ and the configured mode as
    // they were.
    if (!commandws::hasFields("SETMODE", count, 1) || fields.empty()) {
        setCommandId(CommandWsId::NONE);
        return false;
    }
    mode_ = stringToInt(fields[0], "");
    VLOG_DEBUG << "SET MODE TO " << textForLog(fields[0]);
    ConfigManager::getInstance()->setMode(mode_);
    setCommandId(CommandWsId::SETMODE);
    return true;
}

}  // namespace vexo
