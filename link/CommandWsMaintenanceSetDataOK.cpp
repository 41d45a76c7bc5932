/*
 * Composes the confirmation text once, at construction, with the current time and the given
 * counter id. Parsing ignores its fields and sets the id again, leaving the text untouched.
 */
#include "link/CommandWsMaintenanceSetDataOK.h"

#include "link/CommandWsFormat.h"

namespace vexo {

CommandWsMaintenanceSetDataOK::CommandWsMaintenanceSetDataOK(const std::string& id) {
    message_ = "SDMANOK " + commandws::serialNumber() + ";" + commandws::now() + ";" + id;
    setCommandId(CommandWsId::SDMANOK);
}

std::vector<std::string> CommandWsMaintenanceSetDataOK::getArguments() { return {"SDMANOK"}; }

bool CommandWsMaintenanceSetDataOK::ParseData(const std::vector<std::string>&, std::size_t) {
    setCommandId(CommandWsId::SDMANOK);
    return true;
}

}  // namespace vexo
