#include "link/CommandWsIdle.h"

#include "link/CommandWsFormat.h"

namespace vexo {

CommandWsIdle::CommandWsIdle(std::uint64_t start, std::uint64_t end, std::int32_t stopType)
    : open_(end == 0 ? 1 : 0) {
    message_ = commandws::periodText("IDLE", start, end);
    if (stopType > 0) message_ += std::to_string(stopType) + ";";
    setCommandId(CommandWsId::IDLE);
}

std::vector<std::string> CommandWsIdle::getArguments() { return {"IDLE", std::to_string(open_)}; }

bool CommandWsIdle::ParseData(const std::vector<std::string>& fields, std::size_t count) {
    if (count > 0 && !fields.empty())
        open_ = static_cast<int>(commandws::leadingInteger(fields[0]));
    setCommandId(CommandWsId::IDLE);
    return true;
}

}  // namespace vexo
