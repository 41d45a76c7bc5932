/*
 * Pairs a constant refusal text with its id; parsing accepts any fields and reads none of them.
 */
#include "link/CommandWsPongErr.h"

namespace vexo {

CommandWsPongErr::CommandWsPongErr() : message_("ERR PONG;") {
    setCommandId(CommandWsId::PONG_ERR);
}

std::vector<std::string> CommandWsPongErr::getArguments() { return {"ERR PONG"}; }

bool CommandWsPongErr::ParseData(const std::vector<std::string>&, std::size_t) {
    setCommandId(CommandWsId::PONG_ERR);
    return true;
}

}  // namespace vexo
