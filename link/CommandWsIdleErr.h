#pragma once
// Server acknowledgement "IDLE ERR".
#include <cstdint>
#include <string>
#include <vector>

#include "link/CommandWsBase.h"

namespace vexo {

// Field-less acknowledgement "IDLE ERR": no word table, no text; takes any fields.
class CommandWsIdleErr : public CommandWsBase {
public:
    CommandWsIdleErr() { setCommandId(CommandWsId::IDLE_ERR); }
    std::vector<std::string> getArguments() override { return {}; }
    bool ParseData(const std::vector<std::string>&, std::size_t) override { return true; }
};

}  // namespace vexo
