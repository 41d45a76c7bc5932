/*
 * Turns the fields of a write request into a checked write of one data item or one of its bits.
 * ParseData validates the text and stores the result in the members; check and apply both run
 * resolve, which looks the target up in DataManager anew, so apply does not depend on an earlier
 * check. The command id ties the stages together: a fully parsed request carries DB_WRITE, and
 * resolve refuses one without it.
 */
#include "link/CommandWsWriteDB.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "core/Log.h"
#include "core/StringUtils.h"
#include "data/Data.h"
#include "data/DataBlock.h"
#include "data/DataManager.h"
#include "machines/IDevice.h"
#include "link/CommandWsFormat.h"

namespace vexo {

namespace {
// On failure *out stays untouched; `what` names the field in the log line.
bool readInteger(const std::string& text, const char* what, std::int32_t* out) {
    bool ok = false;
    const std::int64_t v = commandws::leadingInteger(text, &ok);
    if (!ok) {
        VLOG_ERROR << "DB WRITE refused: " << what << " is not a number: " << textForLog(text);
        return false;
    }
    *out = static_cast<std::int32_t>(v);
    return true;
}

bool readDouble(const std::string& text, double* out) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtod does not reset errno on success, so a leftover ERANGE would refuse a good value.
    errno = 0;
    const double v = std::strtod(begin, &end);
    // end == begin means that nothing was converted, and ERANGE reports a number out of range.
    // strtod also accepts "inf" and "nan", which isfinite turns away.
    if (end == begin || errno == ERANGE || !std::isfinite(v)) {
        VLOG_ERROR << "DB WRITE refused: value is not a number: " << textForLog(text);
        return false;
    }
    *out = v;
    return true;
}
}  // namespace

CommandWsWriteDB::CommandWsWriteDB() = default;

bool CommandWsWriteDB::ParseData(const std::vector<std::string>& fields, std::size_t count) {
    // Cleared first, so that a refused parse on a reused object cannot keep the id of an earlier
    // accepted request.
    setCommandId(CommandWsId::NONE);
    const std::size_t n = std::min(count, fields.size());
    if (!commandws::hasFields("DB WRITE", n, 5)) return false;
    if (fields[0] != commandws::serialNumber()) {
        VLOG_ERROR << "DB WRITE refused: serial number " << textForLog(fields[0]) << " is not this gateway's";
        return false;
    }
    std::int32_t index = 0, type = 0, bit = 0;
    if (!readInteger(fields[2], "item index", &index) || !readInteger(fields[3], "write type", &type))
        return false;
    std::string valueText = fields[4];
    // Type 1 puts a bit number in front of the value. "SN;block;3;1;5;1" means item 3, bit 5,
    // value 1, while "SN;block;3;0;7.5" writes 7.5 to item 3.
    if (type == 1) {
        if (!commandws::hasFields("DB WRITE of a bit", n, 6)) return false;
        if (!readInteger(fields[4], "bit number", &bit)) return false;
        valueText = fields[5];
    }
    double value = 0.0;
    if (!readDouble(valueText, &value)) return false;
    // The members change only after the last check has passed, so a refused request never leaves a
    // mix of old and new fields.
    dataBlockId_ = fields[1];
    itemIndex_ = index;
    writeType_ = type;
    bitNumber_ = bit;
    value_ = value;
    setCommandId(CommandWsId::DB_WRITE);
    return true;
}

namespace {
// The highest bit a one-bit write may address in an item of that type, or -1
// when the type has no addressable bits.
int highestBit(int type) {
    switch (type) {
        case BOOL: return 0;
        case BYTE: return 7;
        case DOUBLE: return 31;  // the bit of the value's integer part
        default: return -1;
    }
}

// Holds both pointers after a successful resolve and neither after a refusal, so callers need to
// test only the item.
struct Target {
    std::shared_ptr<DataBlock> block;
    std::shared_ptr<Data> item;
};

// Runs the checks in order of dependence: accepted request, block, index, item, bit, device. The
// first failure ends it with a reason; `reason` may be null.
Target resolve(const CommandWsWriteDB& request, std::string* reason) {
    const auto refuse = [&](const std::string& why) {
        if (reason) *reason = why;
        return Target{};
    };
    if (request.getCommandId() != CommandWsId::DB_WRITE) return refuse("the request was not accepted");
    const auto block = DataManager::getInstance()->getDataBlockById(request.getDataBlockId());
    if (!block) return refuse("no data block " + textForLog(request.getDataBlockId()));
    if (!block->isWritable()) return refuse("data block " + request.getDataBlockId() + " is not writable");
    const int index = request.getItemIndex();
    if (index < 0 || index >= block->getDataCount())
        return refuse("data block " + request.getDataBlockId() + " has no item " + std::to_string(index));
    auto item = block->getDataAt(index);
    if (!item)
        return refuse("data block " + request.getDataBlockId() + " has no item " + std::to_string(index));
    if (request.getWriteType() == 1) {
        // A type without addressable bits gives -1, which makes every bit number fail the test
        // below; a BYTE item takes bits 0 to 7.
        const int top = highestBit(item->getType());
        if (request.getBitNumber() < 0 || request.getBitNumber() > top)
            return refuse("bit " + std::to_string(request.getBitNumber()) + " does not fit item " +
                          item->getName());
    }
    // Checked before success is reported, so apply never changes an item whose block has no device
    // to write it.
    if (!block->getDevice()) return refuse("data block " + request.getDataBlockId() + " has no device");
    if (reason) reason->clear();
    return Target{block, item};
}
}  // namespace

bool CommandWsWriteDB::check(std::string* reason) const { return resolve(*this, reason).item != nullptr; }

bool CommandWsWriteDB::apply() const {
    std::string reason;
    const Target target = resolve(*this, &reason);
    if (!target.item) {
        VLOG_ERROR << "DB WRITE refused: " << reason;
        return false;
    }
    // For a bit, any value other than zero counts as set, so 0.5 sets it too.
    if (writeType_ == 1)
        target.item->setBool(getBitValue(), bitNumber_);
    else
        target.item->setValue(value_);
    // Comes after the item is set, because the device is handed the block and not the new value.
    target.block->getDevice()->writeRegisters(target.block);
    return true;
}

}  // namespace vexo
