/*
 * Gives the command classes their shared text pieces and input checks. Outgoing messages take the
 * serial number and time from here, while received fields go through the number reader and the
 * field count check. The functions keep no state of their own.
 */
#include "link/CommandWsFormat.h"

#include <cctype>
#include <climits>

#include "core/ConfigManager.h"
#include "core/DateTime.h"
#include "core/Log.h"
#include "core/StringUtils.h"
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
        // The largest value that still grows is 2147483646, giving at most 21474836469, which fits
        // in 64 bits. Later digits are consumed but ignored.
        if (value < INT32_MAX) value = value * 10 + (text[i] - '0');  // saturate, never overflow
    }
    if (ok) *ok = digits;
    // The last step can overshoot, so the magnitude is cut here; "-9999999999" gives -2147483647.
    if (value > INT32_MAX) value = INT32_MAX;
    return negative ? -value : value;
}


std::string validUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8SequenceLength(text, i);
        if (length > 0) {
            out.append(text, i, length);
            i += length;
        } else {
            const auto c = static_cast<unsigned char>(text[i++]);
            // Two bytes carry the eight bits: 0xE9 becomes 0xC3 0xA9. Only one input byte is
            // consumed, so the next one is tested afresh.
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
