/*
 * Small text helpers for number parsing, formatting, splitting, joining, trimming and UTF-8
 * handling. They keep no state of their own and return new values rather than changing the
 * caller's text. The number parsers log bad input through the project log, with the caller's
 * context, and fall back to zero, so callers cannot tell a failure from a real zero. The UTF-8
 * checks work on byte offsets, and checkUtf8From relies on utf8SequenceLength to judge each
 * multi-byte sequence.
 */
#include "core/StringUtils.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core/Log.h"

namespace vexo {

// Keeps log lines short. Text of exactly kLogTextBytes bytes still passes uncut, and a shortened
// one states its full size.
std::string textForLog(const std::string& text) {
    if (text.size() <= kLogTextBytes) return text;
    return text.substr(0, kLogTextBytes) + "... (" + std::to_string(text.size()) + " bytes)";
}

// Empty text is a quiet 0 without a log entry. As strtol stops at the first character that does
// not fit, "12abc" gives 12.
int stringToInt(const std::string& text, const std::string& context) {
    if (text.empty()) return 0;
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtol sets errno on failure but does not clear it on success, so an old value would look
    // like an overflow.
    errno = 0;
    long value = std::strtol(begin, &end, 10);
    if (end == begin) {
        VLOG_ERROR << "invalid stoi argument" << " value " << textForLog(text) << " invalid_argument on "
                   << context;
        return 0;
    }
    // Where long has 64 bits, 3000000000 parses without ERANGE, so the int limits need their own
    // test.
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        VLOG_ERROR << "stoi argument out of range" << "value" << textForLog(text) << " out_of_range on "
                   << context;
        return 0;
    }
    return static_cast<int>(value);
}

// Unlike stringToInt, empty text is logged as invalid here. Out-of-range input such as "1e400"
// gives 0.0, not infinity.
double stringToDouble(const std::string& text, const std::string& context) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(begin, &end);
    if (end == begin) {
        VLOG_ERROR << "invalid stod argument" << " on " << context;
        return 0.0;
    }
    if (errno == ERANGE) {
        VLOG_ERROR << "stod argument out of range" << " on " << context;
        return 0.0;
    }
    return value;
}

std::string formatString(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The first vsnprintf uses up its argument list while measuring, so it gets a copy and the
    // real pass gets the original.
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string result;
    if (length > 0) {
        // One extra byte makes room for the terminating zero that vsnprintf writes; the second
        // resize drops it again.
        result.resize(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(result.data(), result.size(), format, args);
        result.resize(static_cast<std::size_t>(length));
    }
    va_end(args);
    return result;
}

std::string replaceAll(const std::string& text, const std::string& from, const std::string& to) {
    std::string result = text;
    if (from.empty()) return result;  // an empty pattern matches everywhere: nothing to do
    std::size_t pos = 0;
    while ((pos = result.find(from, pos)) != std::string::npos) {
        result.replace(pos, from.size(), to);
        // Skips the inserted text, so a replacement that contains the pattern does not loop: "aba"
        // with "a" to "aa" gives "aabaa".
        pos += to.size();
    }
    return result;
}

// Splits at the first character of the delimiter and drops empty pieces: "a;;b;" at ";" gives "a"
// and "b".
std::vector<std::string> split(const std::string& text, const std::string& delimiter) {
    std::vector<std::string> pieces;
    const char d = delimiter.empty() ? '\0' : delimiter[0];
    std::string current;
    for (char c : text) {
        if (c == d) {
            if (!current.empty()) pieces.push_back(std::move(current));
            // A moved-from string has unspecified contents, so it must be cleared before reuse.
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0 && text.size() >= prefix.size();
}

bool endsWith(const std::string& text, const std::string& suffix) {
    // The size test has to come first, or the subtraction below would wrap around.
    return suffix.size() <= text.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string trim(const std::string& text) {
    std::size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    return text.substr(b, e - b);
}

// Empty pieces are kept here, unlike in split, and the result is sorted: "b,a,,c" gives "", "a",
// "b", "c". joinSorted writes such a list back as text.
std::vector<std::string> splitExpression(const std::string& text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    std::sort(pieces.begin(), pieces.end());
    return pieces;
}

namespace {
bool removeOnePair(std::string& s, char open, char close) {
    std::size_t c = s.find(close);
    // With c at 0 nothing can stand before the bracket, and c - 1 would wrap and search the whole
    // text.
    if (c == std::string::npos || c == 0) return false;
    // The nearest opener before the first closer marks an innermost pair, so nesting goes from the
    // inside out: "a(b(c)d)e" becomes "a(bd)e", then "ae".
    std::size_t o = s.rfind(open, c - 1);
    if (o == std::string::npos) return false;
    s.erase(o, c - o + 1);
    return true;
}
}  // namespace

std::string removeBracketed(const std::string& text) {
    std::string s = text;
    for (;;) {
        bool removed = removeOnePair(s, '(', ')');
        // The call stands before the ||, so square brackets are handled even when a round pair was
        // just removed.
        removed = removeOnePair(s, '[', ']') || removed;
        if (!removed) break;
    }
    return trim(s);
}

std::string toLowerCopy(const std::string& text) {
    std::string r = text;
    for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

std::string toUpperCopy(const std::string& text) {
    std::string r = text;
    for (auto& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return r;
}

std::string encodeUtf8(std::uint32_t cp) {
    std::string r;
    if (cp < 0x80) {
        r.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        r.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        r.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 65534) {
        // U+20AC, for example, splits into 2, 0x02 and 0x2C and is written as E2 82 AC.
        r.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        r.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        r.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 2097151) {
        r.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        r.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        r.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        r.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        r = "?";
    }
    return r;
}

// The list is taken by value, so sorting leaves the caller's order alone.
std::string joinSorted(std::vector<std::string> pieces) {
    std::sort(pieces.begin(), pieces.end());
    std::string r;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) r += ',';
        r += pieces[i];
    }
    return r;
}

// Moves by whole characters and stops at either end of the text. In "aéb" (61 C3 A9 62), one step
// from 1 gives 3, and one step back from 3 gives 1.
std::size_t stepUtf8(const std::string& text, std::size_t position, int count) {
    auto isCont = [&](std::size_t i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        return c >= 0x80 && c <= 0xBF;
    };
    std::size_t pos = std::min(position, text.size());
    while (count > 0 && pos < text.size()) {
        ++pos;
        while (pos < text.size() && isCont(pos)) ++pos;
        --count;
    }
    while (count < 0 && pos > 0) {
        --pos;
        while (pos > 0 && isCont(pos)) --pos;
        ++count;
    }
    return pos;
}

std::string toHexText(std::int32_t value) {
    // The cast shows negative values as their 32-bit pattern: -1 gives 0xffffffff.
    return formatString("0x%x", static_cast<unsigned>(value));
}

// Returns 0 for a malformed sequence. The index i must lie inside the text, because the first byte
// is read without a check.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i, bool* cut) {
    if (cut) *cut = false;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    std::size_t length;
    // Some lead bytes narrow this range: after E0 and F0 it shuts out overlong forms, after ED
    // surrogates, and after F4 values above U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead == 0xE0) length = 3, low = 0xA0;
    else if (lead >= 0xE1 && lead <= 0xEF) length = 3, high = lead == 0xED ? 0x9F : 0xBF;
    else if (lead == 0xF0) length = 4, low = 0x90;
    else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
    else if (lead == 0xF4) length = 4, high = 0x8F;
    else return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= text.size()) {
            // Reached when the bytes present were valid so far, so more input could still complete
            // the character.
            if (cut) *cut = true;
            return 0;
        }
        const unsigned char c = byte(i + k);
        if (k == 1 ? (c < low || c > high) : (c & 0xC0) != 0x80) return 0;
    }
    return length;
}

// Allows text to be checked as it arrives. For 61 C3 it returns 1, the start of the unfinished
// character; once A9 follows, a call with checked = 1 returns 3. Malformed input gives npos.
std::size_t checkUtf8From(std::string_view text, std::size_t checked) {
    std::size_t i = checked;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        bool cut = false;
        const std::size_t length = utf8SequenceLength(text, i, &cut);
        if (length == 0) return cut ? i : std::string_view::npos;
        i += length;
    }
    return i;
}

}  // namespace vexo
