/*
 * Passes its word, id and both times to CommandWsPeriod, adding nothing else.
 */
#include "link/CommandWsEmerg.h"

namespace vexo {

CommandWsEmerg::CommandWsEmerg(std::uint64_t start, std::uint64_t end)
    : CommandWsPeriod("EMERG", CommandWsId::EMERG, start, end) {}

}  // namespace vexo
