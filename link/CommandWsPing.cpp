/*
 * Holds a constant text and id; parsing accepts any fields because the command carries no data.
 */
#include "link/CommandWsPing.h"

namespace vexo {

CommandWsPing::CommandWsPing() : message_("PING;") { setCommandId(CommandWsId::PING); }

std::vector<std::string> CommandWsPing::getArguments() { return {"PING"}; }

bool CommandWsPing::ParseData(const std::vector<std::string>&, std::size_t) {
    setCommandId(CommandWsId::PING);
    return true;
}

}  // namespace vexo
