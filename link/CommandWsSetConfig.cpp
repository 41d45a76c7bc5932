#include "link/CommandWsSetConfig.h"

#include <exception>

#include "core/Log.h"
#include "core/PackedText.h"
#include "link/CommandWsFormat.h"

namespace vexo {

CommandWsSetConfig::CommandWsSetConfig() { setCommandId(CommandWsId::CONFIG_S); }

std::vector<std::string> CommandWsSetConfig::getArguments() { return {"CONFIG_S"}; }

bool CommandWsSetConfig::ParseData(const std::vector<std::string>& fields, std::size_t count) {
    // The id stays 25 whatever happens, so the link can answer "CONFIG_S ERR".
    setCommandId(CommandWsId::CONFIG_S);
    config_.clear();
    valid_ = false;
    if (!commandws::hasFields("SETCONFIG", count, 2) || fields.size() < 2) return false;
    try {
        // The payload carries no packed-text prefix; the inflater refuses
        // anything that would grow past 16 MiB.
        config_ = decompressString(base64Decode(fields[1]));
    } catch (const std::exception& e) {
        VLOG_ERROR << "SETCONFIG refused: " << e.what();
        config_.clear();
        return false;
    }
    if (config_.empty()) {
        VLOG_ERROR << "SETCONFIG refused: empty configuration";
        return false;
    }
    valid_ = true;
    return true;
}

}  // namespace vexo
