/*
 * Fixes the answer's time at construction, so the object should be created when the answer is due.
 */
#include "link/CommandWsPong.h"

#include "link/CommandWsFormat.h"

namespace vexo {

CommandWsPong::CommandWsPong() : message_("PONG " + commandws::now()) {
    setCommandId(CommandWsId::PONG);
}

std::vector<std::string> CommandWsPong::getArguments() { return {"PONG"}; }

bool CommandWsPong::ParseData(const std::vector<std::string>&, std::size_t) {
    setCommandId(CommandWsId::PONG);
    return true;
}

}  // namespace vexo
