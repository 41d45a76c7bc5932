#pragma once
// String and number helpers on byte texts. The conversions never throw: what they
// cannot convert is logged at ERROR and yields 0.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexo {

// What a log line shows of an outside text (a received server text may be up to
// 16 MiB): the text itself, or its first kLogTextBytes bytes followed by
// "... (<size> bytes)", so that one text cannot flood the log.
inline constexpr std::size_t kLogTextBytes = 256;
std::string textForLog(const std::string& text);

// Base-10 integer at the start of the text (leading white space skipped, trailing
// characters ignored). "" -> 0 silently; no digits -> 0 and
// "invalid stoi argument value <t> invalid_argument on <context>"; outside the 32-bit
// range -> 0 and "stoi argument out of rangevalue<t> out_of_range on <context>".
int stringToInt(const std::string& text, const std::string& context);

// Double at the start of the text. Nothing converted -> 0.0 and
// "invalid stod argument on <context>"; range error -> 0.0 and
// "stod argument out of range on <context>".
double stringToDouble(const std::string& text, const std::string& context);

// printf-style formatting of any length; a format error gives "".
std::string formatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Every occurrence of `from` replaced by `to`, searching on after each replacement.
// An empty `from` returns the text unchanged.
std::string replaceAll(const std::string& text, const std::string& from, const std::string& to);

// Splits at the first character of `delimiter`; empty pieces are dropped.
std::vector<std::string> split(const std::string& text, const std::string& delimiter);

bool startsWith(const std::string& text, const std::string& prefix);
bool endsWith(const std::string& text, const std::string& suffix);

// Copy without leading and trailing C white space.
std::string trim(const std::string& text);

// Pieces between commas, empty ones included, sorted in byte order.
std::vector<std::string> splitExpression(const std::string& text);
// Cuts bracketed spans "(...)" and "[...]" innermost first until none is left, then trims.
std::string removeBracketed(const std::string& text);
std::string toLowerCopy(const std::string& text);
std::string toUpperCopy(const std::string& text);
// UTF-8 form of a code point; "?" above 2097151.
std::string encodeUtf8(std::uint32_t codePoint);
// Sorted in byte order and joined with ",".
std::string joinSorted(std::vector<std::string> pieces);
// Byte position after moving `count` whole UTF-8 characters (negative: backward).
std::size_t stepUtf8(const std::string& text, std::size_t position, int count);
// Length of the well-formed UTF-8 sequence that starts at text[i] (1 to 4), or 0 when
// the bytes there are no such sequence: a stray continuation byte, an overlong form, a
// surrogate half, a code point above U+10FFFF, or a sequence that the text cuts off
// (*cut, when given, then tells that the bytes so far could still be completed).
std::size_t utf8SequenceLength(std::string_view text, std::size_t i, bool* cut = nullptr);

// Checks UTF-8 that arrives in pieces. `text` holds everything received so far, of
// which the first `checked` bytes are known to be whole, well-formed sequences.
// Returns the new count of such bytes, or npos when the text can never be UTF-8
// (a sequence cut off at the end is not yet an error: its rest may still come).
std::size_t checkUtf8From(std::string_view text, std::size_t checked);
inline bool isValidUtf8(std::string_view text) { return checkUtf8From(text, 0) == text.size(); }

// "0x" + lower-case hexadecimal.
std::string toHexText(std::int32_t value);

}  // namespace vexo
