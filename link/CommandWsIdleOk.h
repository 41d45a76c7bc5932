#pragma once
// Server acknowledgement "IDLE OK".
#include <cstdint>
#include <string>
#include <vector>

#include "link/CommandWsBase.h"

namespace vexo {

// Field-less acknowledgement "IDLE OK": no word table, no text; takes any fields.
class CommandWsIdleOk : public CommandWsBase {
public:
    CommandWsIdleOk() { setCommandId(CommandWsId::IDLE_OK); }
    std::vector<std::string> getArguments() override { return {}; }
    bool ParseData(const std::vector<std::string>&, std::size_t) override { return true; }
};

}  // namespace vexo
