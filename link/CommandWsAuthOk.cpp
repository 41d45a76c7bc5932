#include "link/CommandWsAuthOk.h"

#include "link/CommandWsFormat.h"
#include "link/CommandWsTable.h"

namespace vexo {

CommandWsAuthOk::CommandWsAuthOk(std::int32_t value) : value_(value) {
    message_ = CommandWsTable()[4] + ";";
    setCommandId(CommandWsId::AUTH_OK);
}

std::vector<std::string> CommandWsAuthOk::getArguments() { return {CommandWsTable()[4]}; }

bool CommandWsAuthOk::ParseData(const std::vector<std::string>&, std::size_t count) {
    // An acceptance without its seconds field is refused rather than read as 0.
    if (!commandws::hasFields("AUTH", count, 1)) {
        setCommandId(CommandWsId::NONE);
        return false;
    }
    setCommandId(CommandWsId::AUTH_OK);
    return true;
}

}  // namespace vexo
