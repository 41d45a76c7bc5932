/*
 * Composes one counter reading as text at construction, stamped with the time of that moment;
 * parsing only sets the id.
 */
#include "link/CommandWsMaintenanceInfo.h"

#include <cstdio>

#include "link/CommandWsFormat.h"

namespace vexo {

CommandWsMaintenanceInfo::CommandWsMaintenanceInfo(const std::string& id, double value) {
    char number[512];
    // "%f" gives six decimals, so 12.5 becomes "12.500000". Even the largest double, with 309
    // integer digits, fits the buffer.
    std::snprintf(number, sizeof number, "%f", value);
    message_ = "MAN " + commandws::serialNumber() + ";" + commandws::now() + ";" + id + ";" + number;
    setCommandId(CommandWsId::MAN);
}

std::vector<std::string> CommandWsMaintenanceInfo::getArguments() { return {"MAN"}; }

bool CommandWsMaintenanceInfo::ParseData(const std::vector<std::string>&, std::size_t) {
    setCommandId(CommandWsId::MAN);
    return true;
}

}  // namespace vexo
