/*
 * Keeps the serial number and version from a received announcement for the getters.
 */
#include "link/CommandWsNewVersion.h"

#include "link/CommandWsFormat.h"

namespace vexo {

CommandWsNewVersion::CommandWsNewVersion() { setCommandId(CommandWsId::NEW_VERSION); }

std::vector<std::string> CommandWsNewVersion::getArguments() { return {"NEW_VERSION"}; }

bool CommandWsNewVersion::ParseData(const std::vector<std::string>& fields, std::size_t count) {
    // Count and vector size are separate inputs, so both are checked before indexing. A refusal
    // keeps the previously stored values.
    if (!commandws::hasFields("NEW_VERSION", count, 2) || fields.size() < 2) {
        setCommandId(CommandWsId::NONE);
        return false;
    }
    serial_ = fields[0];
    version_ = fields[1];
    setCommandId(CommandWsId::NEW_VERSION);
    return true;
}

}  // namespace vexo
