/*
 * Composes the shared text of period messages, with the open flag derived from the end time. For
 * example, end 0 with the word "IDLE" gives "IDLE 1;SN;start;;".
 */
#include "link/CommandWsPeriod.h"

#include "link/CommandWsFormat.h"

namespace vexo {

// The word is kept as a pointer, so it must outlive the object, as a string literal does.
CommandWsPeriod::CommandWsPeriod(const char* word, std::int32_t commandId, std::uint64_t start, std::uint64_t end)
    : word_(word), commandId_(commandId), open_(end == 0 ? 1 : 0) {
    message_ = std::string(word) + " " + std::to_string(open_) + ";" + commandws::serialNumber() + ";" +
               commandws::timestamp(static_cast<std::int64_t>(start)) + ";" +
               (end == 0 ? std::string() : commandws::timestamp(static_cast<std::int64_t>(end))) + ";";
    setCommandId(commandId_);
}

std::vector<std::string> CommandWsPeriod::getArguments() { return {word_, std::to_string(open_)}; }

bool CommandWsPeriod::ParseData(const std::vector<std::string>& fields, std::size_t count) {
    // Changes only the flag; the composed message stays as it was.
    if (count > 0 && !fields.empty()) open_ = static_cast<int>(commandws::leadingInteger(fields[0]));
    setCommandId(commandId_);
    return true;
}

}  // namespace vexo
