#include "link/CommandWsEmerg.h"

#include "link/CommandWsFormat.h"

namespace vexo {

CommandWsEmerg::CommandWsEmerg(std::uint64_t start, std::uint64_t end) : open_(end == 0 ? 1 : 0) {
    message_ = commandws::periodText("EMERG", start, end);
    setCommandId(CommandWsId::EMERG);
}

std::vector<std::string> CommandWsEmerg::getArguments() { return {"EMERG", std::to_string(open_)}; }

bool CommandWsEmerg::ParseData(const std::vector<std::string>& fields, std::size_t count) {
    if (count > 0 && !fields.empty())
        open_ = static_cast<int>(commandws::leadingInteger(fields[0]));
    setCommandId(CommandWsId::EMERG);
    return true;
}

}  // namespace vexo
