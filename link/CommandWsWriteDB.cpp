#include "link/CommandWsWriteDB.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "core/Log.h"
#include "link/CommandWsFormat.h"

namespace vexo {

namespace {
bool readInteger(const std::string& text, const char* what, std::int32_t* out) {
    bool ok = false;
    const std::int64_t v = commandws::leadingInteger(text, &ok);
    if (!ok) {
        VLOG_ERROR << "DB WRITE refused: " << what << " is not a number: " << text;
        return false;
    }
    *out = static_cast<std::int32_t>(v);
    return true;
}

bool readDouble(const std::string& text, double* out) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(begin, &end);
    if (end == begin || errno == ERANGE || !std::isfinite(v)) {
        VLOG_ERROR << "DB WRITE refused: value is not a number: " << text;
        return false;
    }
    *out = v;
    return true;
}
}  // namespace

CommandWsWriteDB::CommandWsWriteDB() = default;

bool CommandWsWriteDB::ParseData(const std::vector<std::string>& fields, std::size_t count) {
    setCommandId(CommandWsId::NONE);
    const std::size_t n = std::min(count, fields.size());
    if (!commandws::hasFields("DB WRITE", n, 5)) return false;
    if (fields[0] != commandws::serialNumber()) {
        VLOG_ERROR << "DB WRITE refused: serial number " << fields[0] << " is not this gateway's";
        return false;
    }
    std::int32_t index = 0, type = 0, bit = 0;
    if (!readInteger(fields[2], "item index", &index) || !readInteger(fields[3], "write type", &type))
        return false;
    std::string valueText = fields[4];
    if (type == 1) {
        if (!commandws::hasFields("DB WRITE of a bit", n, 6)) return false;
        if (!readInteger(fields[4], "bit number", &bit)) return false;
        valueText = fields[5];
    }
    double value = 0.0;
    if (!readDouble(valueText, &value)) return false;
    dataBlockId_ = fields[1];
    itemIndex_ = index;
    writeType_ = type;
    bitNumber_ = bit;
    value_ = value;
    setCommandId(CommandWsId::DB_WRITE);
    return true;
}

}  // namespace vexo
