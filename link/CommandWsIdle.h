#pragma once
// "IDLE open;SN;start;[end];[stop;]"
#include <cstdint>

#include "link/CommandWsPeriod.h"

namespace vexo {

class CommandWsIdle : public CommandWsPeriod {
public:
    // Times in ms since 1970 (UTC); end 0 while idle; stopType > 0 is appended.
    CommandWsIdle(std::uint64_t start, std::uint64_t end, std::int32_t stopType);
};

}  // namespace vexo
