/*
 * Stores the first field of a received command and hands it back as the second argument, which is
 * empty until a parse succeeds. A refused parse clears the id but keeps the earlier text.
 */
#include "link/CommandWsNfc.h"

#include "link/CommandWsFormat.h"
#include "link/CommandWsTable.h"

namespace vexo {

CommandWsNfc::CommandWsNfc() { setCommandId(CommandWsId::NFC); }

std::vector<std::string> CommandWsNfc::getArguments() { return {"NFC", text_}; }

bool CommandWsNfc::ParseData(const std::vector<std::string>& fields, std::size_t count) {
    if (!commandws::hasFields("NFC", count, 1) || fields.empty()) {
        setCommandId(CommandWsId::NONE);
        return false;
    }
    text_ = fields[0];
    setCommandId(CommandWsId::NFC);
    return true;
}

}  // namespace vexo
