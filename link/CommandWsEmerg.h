#pragma once
// "EMERG open;SN;start;[end];"
#include <cstdint>

#include "link/CommandWsPeriod.h"

namespace vexo {

class CommandWsEmerg : public CommandWsPeriod {
public:
    // Times in ms since 1970 (UTC); end 0 while the emergency lasts.
    CommandWsEmerg(std::uint64_t start, std::uint64_t end);
};

}  // namespace vexo
