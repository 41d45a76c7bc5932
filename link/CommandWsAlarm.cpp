/*
 * Composes the whole alarm text in the constructor from the name, serial number and two times,
 * while parsing looks at no field and just sets the id.
 */
#include "link/CommandWsAlarm.h"

#include "link/CommandWsFormat.h"

namespace vexo {

CommandWsAlarm::CommandWsAlarm(const std::string& name, std::uint64_t start, std::uint64_t end) {
    // An end of 0 leaves its field empty but keeps the separator, so the text always closes with
    // ";;" in that case.
    message_ = "ALARM " + name + ";" + commandws::serialNumber() + ";" +
               commandws::timestamp(static_cast<std::int64_t>(start)) + ";" +
               (end == 0 ? std::string() : commandws::timestamp(static_cast<std::int64_t>(end))) +
               ";";
    setCommandId(CommandWsId::ALARM);
}

std::vector<std::string> CommandWsAlarm::getArguments() { return {"ALARM"}; }

bool CommandWsAlarm::ParseData(const std::vector<std::string>&, std::size_t) {
    setCommandId(CommandWsId::ALARM);
    return true;
}

}  // namespace vexo
