#pragma once
// Server acknowledgement "START OK".
#include <cstdint>
#include <string>
#include <vector>

#include "link/CommandWsBase.h"

namespace vexo {

// Field-less acknowledgement "START OK": no word table, no text; takes any fields.
class CommandWsStartOk : public CommandWsBase {
public:
    CommandWsStartOk() { setCommandId(CommandWsId::START_OK); }
    std::vector<std::string> getArguments() override { return {}; }
    bool ParseData(const std::vector<std::string>&, std::size_t) override { return true; }
};

}  // namespace vexo
