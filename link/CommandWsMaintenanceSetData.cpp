/*
 * Checks a received reset command step by step, then looks up the counter and resets it if asked.
 * The id becomes SDMAN only at the end, so the id and the return value agree.
 */
#include "link/CommandWsMaintenanceSetData.h"

#include <algorithm>

#include "core/Log.h"
#include "core/StringUtils.h"
#include "data/Maintenance.h"
#include "data/MaintenanceManager.h"
#include "link/CommandWsFormat.h"

namespace vexo {

CommandWsMaintenanceSetData::CommandWsMaintenanceSetData() = default;

std::vector<std::string> CommandWsMaintenanceSetData::getArguments() { return {"SDMAN"}; }

bool CommandWsMaintenanceSetData::ParseData(const std::vector<std::string>& fields, std::size_t count) {
    // Set first so that every early return leaves the command without an id.
    setCommandId(CommandWsId::NONE);
    // Limits the checks to fields that are both announced and present.
    const std::size_t n = std::min(count, fields.size());
    if (n > 0 && fields[0] != commandws::serialNumber()) {
        VLOG_ERROR << "MAINTENANCE SET DATA INVALID SERIAL NUMBER: " << textForLog(fields[0]);
        return false;
    }
    if (!commandws::hasFields("SDMAN", n, 3)) return false;
    const std::string& id = fields[1];
    const int reset = stringToInt(fields[2], "");
    VLOG_DEBUG << "MAINTENANCE SET DATA.  RESET: " << textForLog(fields[2]);
    const auto counter = MaintenanceManager::getInstance()->getMaintenance(id);
    if (!counter) {
        VLOG_ERROR << "MAINTENANCE Invalid ID: " << textForLog(id);
        return false;
    }
    // Any other number is still accepted as a valid command, but leaves the counter alone.
    if (reset == 1) counter->reset();
    setCommandId(CommandWsId::SDMAN);
    return true;
}

}  // namespace vexo
