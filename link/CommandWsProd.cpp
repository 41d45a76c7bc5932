/*
 * Composes the production message once and keeps it in two forms, a full text and a list of
 * tokens. Both stay empty after the default constructor or when a time is 0, though the id is PROD
 * in either case.
 */
#include "link/CommandWsProd.h"

#include "link/CommandWsFormat.h"

namespace vexo {

CommandWsProd::CommandWsProd() { setCommandId(CommandWsId::PROD); }

CommandWsProd::CommandWsProd(std::int64_t start, std::int64_t end, std::uint8_t piece,
                             std::int64_t count, std::uint8_t side) {
    setCommandId(CommandWsId::PROD);
    if (start == 0 || end == 0) return;  // the queue refuses the empty text
    if (count < 1) count = 1;
    const std::string serial = commandws::serialNumber();
    const std::string from = commandws::timestamp(start);
    const std::string to = commandws::timestamp(end);
    // std::to_string promotes the 8-bit piece to int, so 7 is written as the digit "7" and not as
    // a control character.
    tokens_ = {"PROD",          serial + ";", from + ";", to + ";", std::to_string(piece) + ";",
               "0",             std::to_string(count)};
    message_ = "PROD " + serial + ";" + from + ";" + to + ";" + std::to_string(piece) + ";0;" +
               std::to_string(count) + ";" + std::to_string(side);
}

bool CommandWsProd::ParseData(const std::vector<std::string>&, std::size_t) {
    setCommandId(CommandWsId::PROD);
    return true;
}

}  // namespace vexo
