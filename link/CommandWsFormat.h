#pragma once
// Small helpers shared by the command classes (not part of the public interface).
#include <cstdint>
#include <string>
#include <vector>

namespace vexo::commandws {

// The gateway's serial number, read now.
std::string serialNumber();
// "yyyymmddTHHMMSS.fff" in UTC of a millisecond count since 1970.
std::string timestamp(std::int64_t millis);
// The same for the command clock's current time.
std::string now();
// The number at the start of a field as the C library reads it (leading blanks,
// an optional sign, digits); 0 when the field has no digits. *ok tells whether
// any digit was read.
std::int64_t leadingInteger(const std::string& text, bool* ok = nullptr);
// The text as valid UTF-8: well-formed UTF-8 sequences stay as they are, every
// other byte is taken as the Latin-1 character of that value. A WebSocket text
// frame must be UTF-8; a server closes the connection on anything else, and the
// message, first in the queue, would then be sent again and again.
std::string validUtf8(const std::string& text);
// Whether a received command has at least `needed` fields; logs the refusal.
bool hasFields(const char* command, std::size_t count, std::size_t needed);

}  // namespace vexo::commandws
