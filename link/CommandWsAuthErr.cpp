/*
 * Holds the refusal code given at construction; parsing only checks that the code field exists and
 * sets the id to match.
 */
#include "link/CommandWsAuthErr.h"

#include "link/CommandWsFormat.h"
#include "link/CommandWsTable.h"

namespace vexo {

namespace {
constexpr const char* kWord = "ERR AUTH";
}

CommandWsAuthErr::CommandWsAuthErr(std::int32_t code) : code_(code) {
    // The composed text carries the word alone; the code is available only through getErrorCode.
    message_ = std::string(kWord) + ";";
    setCommandId(CommandWsId::AUTH_ERR);
}

std::vector<std::string> CommandWsAuthErr::getArguments() { return {kWord}; }

bool CommandWsAuthErr::ParseData(const std::vector<std::string>&, std::size_t count) {
    if (!commandws::hasFields(kWord, count, 1)) {
        setCommandId(CommandWsId::NONE);
        return false;
    }
    setCommandId(CommandWsId::AUTH_ERR);
    return true;
}

}  // namespace vexo
