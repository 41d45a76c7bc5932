#include "link/CommandWsFormat.h"

#include <cctype>
#include <climits>

#include "core/ConfigManager.h"
#include "core/DateTime.h"
#include "core/Log.h"
#include "link/CommandWsBase.h"

namespace vexo::commandws {

std::string serialNumber() { return ConfigManager::getInstance()->getSerialNumber(); }

std::string timestamp(std::int64_t millis) { return formatTimestampMillis(millis); }

std::string now() { return timestamp(commandWsNowMillis()); }

std::int64_t leadingInteger(const std::string& text, bool* ok) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t value = 0;
    bool digits = false;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        digits = true;
        if (value < INT32_MAX) value = value * 10 + (text[i] - '0');  // saturate, never overflow
    }
    if (ok) *ok = digits;
    if (value > INT32_MAX) value = INT32_MAX;
    return negative ? -value : value;
}

namespace {
// Length of the well-formed UTF-8 sequence at text[i], or 0 when there is none.
std::size_t sequenceLength(const std::string& text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead == 0xE0) length = 3, low = 0xA0;
    else if (lead >= 0xE1 && lead <= 0xEF) length = 3, high = lead == 0xED ? 0x9F : 0xBF;
    else if (lead == 0xF0) length = 4, low = 0x90;
    else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
    else if (lead == 0xF4) length = 4, high = 0x8F;
    else return 0;
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    return length;
}
}  // namespace

std::string validUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = sequenceLength(text, i);
        if (length > 0) {
            out.append(text, i, length);
            i += length;
        } else {
            const auto c = static_cast<unsigned char>(text[i++]);
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool hasFields(const char* command, std::size_t count, std::size_t needed) {
    if (count >= needed) return true;
    VLOG_ERROR << command << " refused: " << count << " field(s) received, " << needed
               << " needed";
    return false;
}

}  // namespace vexo::commandws
