/*
 * Builds the authentication text from a serial number and four fields, or fills the same members
 * from a received text. Composing goes through setObject, which replaces empty fields before
 * joining them; parsing does not recompose, so message_ stays as it was.
 */
#include "link/CommandWsAuth.h"

#include <algorithm>

#include "link/CommandWsTable.h"

namespace vexo {

namespace {
const char* const kDefaults[4] = {"E", "R", "B", "es"};
constexpr const char* kVersion = "4.1.1";
}  // namespace

CommandWsAuth::CommandWsAuth() { setCommandId(CommandWsId::AUTH); }

CommandWsAuth::CommandWsAuth(const std::string& serialNumber, const std::string& field2,
                             const std::string& field3, const std::string& field4,
                             const std::string& field5)
    : serial_(serialNumber), fields_{field2, field3, field4, field5} {
    setObject();
}

void CommandWsAuth::setObject() {
    // Must run before the text is joined, since the loop below writes the fields as they stand.
    for (int i = 0; i < 4; ++i)
        if (fields_[i].empty()) fields_[i] = kDefaults[i];
    const CommandWsTable table(serial_);
    message_ = table[3] + " " + serial_;
    for (const auto& field : fields_) message_ += ";" + field;
    message_ += std::string(";") + kVersion + ";";
    setCommandId(CommandWsId::AUTH);
}

std::string CommandWsAuth::getField(int k) const {
    // Field numbers start at 2 because the serial counts as field 1, so k = 2 reads fields_[0]; a
    // k outside 2 to 5 gives an empty text.
    return (k >= 2 && k <= 5) ? fields_[k - 2] : std::string();
}

std::vector<std::string> CommandWsAuth::getArguments() {
    return {"AUTH", serial_, fields_[0], fields_[1], fields_[2], fields_[3]};
}

bool CommandWsAuth::ParseData(const std::vector<std::string>& fields, std::size_t count) {
    const std::size_t n = std::min(count, fields.size());
    if (n > 0) serial_ = fields[0];
    // With {"S1", "X"}, n is 2: serial_ becomes "S1", fields_[0] becomes "X" and the rest keep
    // their values. A fifth field after the serial is ignored.
    for (std::size_t k = 1; k < n && k <= 4; ++k) fields_[k - 1] = fields[k];
    setCommandId(CommandWsId::AUTH);
    return true;
}

}  // namespace vexo
