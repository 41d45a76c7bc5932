#pragma once
// Server acknowledgement "START ERR".
#include <cstdint>
#include <string>
#include <vector>

#include "link/CommandWsBase.h"

namespace vexo {

// Field-less acknowledgement "START ERR": no word table, no text; takes any fields.
class CommandWsStartErr : public CommandWsBase {
public:
    CommandWsStartErr() { setCommandId(CommandWsId::START_ERR); }
    std::vector<std::string> getArguments() override { return {}; }
    bool ParseData(const std::vector<std::string>&, std::size_t) override { return true; }
};

}  // namespace vexo
