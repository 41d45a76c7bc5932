/*
 * Turns a data block into its upload text. The constructor only stores the block and picks the id;
 * the text is empty until buildMessage() runs, and each call replaces it with current values.
 */
#include "link/CommandWsReadDB.h"

#include "core/PackedText.h"
#include "data/Data.h"
#include "data/DataBlock.h"
#include "link/CommandWsFormat.h"

namespace vexo {

namespace {
std::int32_t idOf(const std::shared_ptr<DataBlock>& block) {
    // A null block falls back to DB instead of being dereferenced.
    return block && block->hasHistory() ? CommandWsId::HIS : CommandWsId::DB;
}
}  // namespace

CommandWsReadDB::CommandWsReadDB(std::shared_ptr<DataBlock> block) : block_(std::move(block)) {
    setCommandId(idOf(block_));
}

bool CommandWsReadDB::ParseData(const std::vector<std::string>&, std::size_t) { return true; }

std::string CommandWsReadDB::buildMessage() {
    if (!block_) {
        message_.clear();
        return message_;
    }
    const std::string time = commandws::now();
    const bool history = block_->hasHistory();
    const std::string id = block_->getId();
    std::string text = std::string(history ? "HIS" : "DB") + " " + commandws::serialNumber() + ";" + id + ";";
    // This block sends name:value pairs packed into a single field, with internal variables
    // included. Other blocks send bare values, one field each.
    if (id == "SYSTEM") {
        std::string list;
        for (int i = 0; i < block_->getDataCount(); ++i) {
            const auto item = block_->getDataAt(i);
            if (item) list += item->getName() + ":" + item->toString() + ";";
        }
        text += packString(list) + ";";
    } else {
        for (int i = 0; i < block_->getDataCount(); ++i) {
            const auto item = block_->getDataAt(i);
            // A skipped item leaves no empty field, so later values move up.
            if (!item || item->getType() == INTERNAL_VARIABLE) continue;
            if (item->getType() == DATE_TIME_UTC) text += "UTC";
            text += item->toString() + ";";
        }
    }
    // STRING items carry whatever bytes the machine holds; the text must still be
    // a valid WebSocket text frame.
    message_ = commandws::validUtf8(text) + time;
    setCommandId(history ? CommandWsId::HIS : CommandWsId::DB);
    return message_;
}

}  // namespace vexo
