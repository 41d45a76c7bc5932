/*
 * Builds on the period message and, for a positive stop type, appends one more field.
 */
#include "link/CommandWsIdle.h"

#include <string>

namespace vexo {

CommandWsIdle::CommandWsIdle(std::uint64_t start, std::uint64_t end, std::int32_t stopType)
    : CommandWsPeriod("IDLE", CommandWsId::IDLE, start, end) {
    if (stopType > 0) message_ += std::to_string(stopType) + ";";
}

}  // namespace vexo
