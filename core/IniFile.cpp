/*
 * Reads and edits INI files by section and key, keeping nothing in memory between calls. Each call
 * parses the file afresh into Line records; sectionRange and findKey then locate the wanted lines,
 * and the readers convert the value or fall back to the caller's default. All writers end in
 * writeIniKey, which leaves an unchanged value alone, overwrites a line of equal length in place,
 * or rewrites the file through a copy that is renamed over it.
 */
#include "core/IniFile.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vexo {

namespace {

// With "\r\n", and the two brackets of a header, both limits come to 511 bytes for a written line.
constexpr std::size_t kMaxKeyLine = 509;
constexpr std::size_t kMaxSectionName = 507;

// Counts every control character as blank, tabs included. The cast keeps bytes above 127 from
// turning negative and passing as blanks.
bool isBlank(char c) { return static_cast<unsigned char>(c) >= 1 && static_cast<unsigned char>(c) <= 32; }

std::string rstrip(const std::string& s) {
    std::size_t e = s.size();
    while (e > 0 && (isBlank(s[e - 1]) || s[e - 1] == '\0')) --e;
    return s.substr(0, e);
}

std::string lstrip(const std::string& s) {
    std::size_t b = 0;
    while (b < s.size() && isBlank(s[b])) ++b;
    return s.substr(b);
}

// Ignores case, as section and key names do throughout; a null name compares as an empty one.
bool sameName(const std::string& a, const char* b) {
    return ::strcasecmp(a.c_str(), b ? b : "") == 0;
}

// A line break inside a name or value would start a new line in the file. Null passes, since it
// has a meaning of its own in writeIniKey.
bool hasLineBreak(const char* s) { return s && std::strpbrk(s, "\r\n") != nullptr; }

// One physical line of the file, its line end included.
struct Line {
    // Kept byte for byte, so a rewrite reproduces untouched lines exactly and the sizes add up to
    // file offsets.
    std::string raw;
    // Other covers blank lines and text without a separator: readers skip them, a rewrite keeps
    // them.
    enum Kind { Other, Header, Comment, Key } kind = Other;
    std::string name;   // section name or key
    std::string value;  // value as the readers return it
};

std::string unquote(const std::string& v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        std::string inner = v.substr(1, v.size() - 2), out;
        for (std::size_t i = 0; i < inner.size(); ++i) {
            // Both \" and "" stand for one quote, so "a\"b" is read as a"b. A backslash before
            // anything else stays, as in C:\dir.
            if ((inner[i] == '\\' || inner[i] == '"') && i + 1 < inner.size() && inner[i + 1] == '"') {
                out.push_back('"');
                ++i;
            } else {
                out.push_back(inner[i]);
            }
        }
        return out;
    }
    return v;
}

std::string cutComment(const std::string& v) {
    bool quoted = false;
    for (std::size_t i = 0; i < v.size(); ++i) {
        char c = v[i];
        // An escaped quote inside quotes does not end them. So "a;b" ; note is cut at the second
        // semicolon, not the first.
        if (c == '"' && !(i > 0 && v[i - 1] == '\\' && quoted)) quoted = !quoted;
        else if (!quoted && (c == ';' || c == '#')) return v.substr(0, i);
    }
    return v;
}

Line parseLine(const std::string& raw) {
    Line line;
    line.raw = raw;
    std::string body = raw;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    std::string t = lstrip(body);
    if (t.empty()) return line;
    if (t[0] == '[') {
        line.kind = Line::Header;
        // The last bracket closes the name, so [a]b] names a]b; without one, the rest of the line
        // is the name.
        std::size_t close = t.rfind(']');
        line.name = rstrip(lstrip(close == std::string::npos || close == 0 ? t.substr(1) : t.substr(1, close - 1)));
        return line;
    }
    if (t[0] == ';' || t[0] == '#') {
        line.kind = Line::Comment;
        return line;
    }
    // The colon counts only when the line has no equals sign: a:b=c has the key a:b.
    std::size_t sep = t.find('=');
    if (sep == std::string::npos) sep = t.find(':');
    if (sep == std::string::npos) return line;
    line.kind = Line::Key;
    line.name = rstrip(t.substr(0, sep));
    // The order matters: unquote needs the closing quote as the last character, so the comment and
    // the blanks before it go first. Blanks inside the quotes survive.
    line.value = unquote(rstrip(cutComment(lstrip(t.substr(sep + 1)))));
    return line;
}

// No value means the file could not be opened; an empty file gives an empty list. Binary mode
// keeps the line ends as they are.
std::optional<std::vector<Line>> readLines(const char* fileName) {
    if (!fileName) return std::nullopt;
    std::ifstream in(fileName, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<Line> lines;
    std::string raw;
    char c;
    while (in.get(c)) {
        raw.push_back(c);
        if (c == '\n') {
            lines.push_back(parseLine(raw));
            raw.clear();
        }
    }
    // A last line without a line end counts too.
    if (!raw.empty()) lines.push_back(parseLine(raw));
    return lines;
}

// A null or empty section name stands for the keys before the first header.
bool wantsNameless(const char* section) { return !section || !*section; }

// Index range [begin, end) of the key lines of a section (begin is after its header);
// nullopt when the section does not exist.
std::optional<std::pair<std::size_t, std::size_t>> sectionRange(const std::vector<Line>& lines,
                                                                 const char* section) {
    std::size_t i = 0;
    // Only the first section of a given name is found; a later one with the same name is not
    // searched.
    if (!wantsNameless(section)) {
        while (i < lines.size() && !(lines[i].kind == Line::Header && sameName(lines[i].name, section))) ++i;
        if (i == lines.size()) return std::nullopt;
        ++i;
    }
    std::size_t e = i;
    while (e < lines.size() && lines[e].kind != Line::Header) ++e;
    return std::make_pair(i, e);
}

// The first of several equal keys wins.
std::optional<std::size_t> findKey(const std::vector<Line>& lines, const char* section, const char* key) {
    auto range = sectionRange(lines, section);
    if (!range || !key) return std::nullopt;
    for (std::size_t i = range->first; i < range->second; ++i)
        if (lines[i].kind == Line::Key && sameName(lines[i].name, key)) return i;
    return std::nullopt;
}

// An unopened file, an absent section and an absent key all give no value, whereas a key with
// nothing after its separator gives an empty text.
std::optional<std::string> lookup(const char* section, const char* key, const char* fileName) {
    auto lines = readLines(fileName);
    if (!lines) return std::nullopt;
    auto at = findKey(*lines, section, key);
    if (!at) return std::nullopt;
    return (*lines)[*at].value;
}

// Needs a bufferSize of at least 1, which the callers check. With 4, "hello" is cut to "hel" and 3
// is returned.
int copyOut(const std::string& text, char* buffer, int bufferSize) {
    std::size_t n = std::min(text.size(), static_cast<std::size_t>(bufferSize - 1));
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

std::string quoteValue(const std::string& v) {
    // Unquoted, these characters would be taken as a comment or quote on reading, and a trailing
    // space would be stripped.
    bool needs = v.find_first_of("\"#;") != std::string::npos || (!v.empty() && v.back() == ' ');
    if (!needs) return v;
    std::string out = "\"";
    for (char c : v) {
        if (c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string keyLine(const char* key, const char* value) {
    std::string line = std::string(key) + "=" + quoteValue(value);
    if (line.size() > kMaxKeyLine) line.resize(kMaxKeyLine);
    return line + "\r\n";
}

std::string headerLine(const char* section) {
    std::string name = section;
    if (name.size() > kMaxSectionName) name.resize(kMaxSectionName);
    return "[" + name + "]\r\n";
}

bool endsWithCrLf(const std::string& s) { return s.size() >= 2 && s.compare(s.size() - 2, 2, "\r\n") == 0; }

// Keeps new text from running into a last line that has no line end.
void appendWithBreak(std::string& out, const std::string& text) {
    if (!out.empty() && !endsWithCrLf(out)) out += "\r\n";
    out += text;
}

// With `durable`, the bytes reach the disk before the file is used to replace another.
bool writeWhole(const std::string& path, const std::string& content, bool durable = false) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    // fflush hands the buffered bytes to the system first; fsync can only store what has arrived
    // there.
    if (durable) ok = ok && std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0;
    // fclose stands first so that the file is closed even after a failed write; its own failure
    // counts, as it may write the last bytes.
    ok = (std::fclose(f) == 0) && ok;
    return ok;
}

}  // namespace

// A null value deletes the key, a null key deletes the whole section. Returns 1 on success, also
// when nothing had to change, and 0 on refusal or failure.
int writeIniKey(const char* section, const char* key, const char* value, const char* fileName) {
    if (!fileName || hasLineBreak(section) || hasLineBreak(key) || hasLineBreak(value)) return 0;
    auto lines = readLines(fileName);
    if (!lines) {
        // Deleting from a file that cannot be opened counts as done, and no file is created.
        if (!key || !value) return 1;
        std::string content;
        if (!wantsNameless(section)) content += headerLine(section);
        content += keyLine(key, value);
        return writeWhole(fileName, content) ? 1 : 0;
    }
    if (key && value) {
        if (auto at = findKey(*lines, section, key)) {
            const Line& old = (*lines)[*at];
            if (old.value == value) return 1;
            std::string fresh = keyLine(key, value);
            // Equal length, line end included, means no later byte has to move: "A=10" can become
            // "A=25" in place, while "A=5" needs the rewrite.
            if (fresh.size() == old.raw.size()) {
                long offset = 0;
                for (std::size_t i = 0; i < *at; ++i) offset += static_cast<long>((*lines)[i].raw.size());
                std::FILE* f = std::fopen(fileName, "r+b");
                if (!f) return 0;
                bool ok = std::fseek(f, offset, SEEK_SET) == 0 &&
                          std::fwrite(fresh.data(), 1, fresh.size(), f) == fresh.size();
                ok = (std::fclose(f) == 0) && ok;
                return ok ? 1 : 0;
            }
        }
    }

    // Rewrite through a copy whose name ends in "~".
    std::string out;
    // i runs on through all the steps below, so each line is copied, replaced or dropped exactly
    // once.
    std::size_t i = 0;
    const std::size_t n = lines->size();
    bool inSection = wantsNameless(section);
    if (!inSection) {
        while (i < n && !((*lines)[i].kind == Line::Header && sameName((*lines)[i].name, section))) out += (*lines)[i++].raw;
        if (i == n) {
            if (key && value) appendWithBreak(out, headerLine(section) + keyLine(key, value));
        } else {
            // Leaving out the header is the first half of deleting a section; the loop below drops
            // its lines.
            if (key) out += (*lines)[i].raw;
            ++i;
            inSection = true;
        }
    }
    if (inSection) {
        // Only the first matching key is replaced or deleted; later lines of the same name are
        // copied.
        bool done = false;
        for (; i < n && (*lines)[i].kind != Line::Header; ++i) {
            const Line& l = (*lines)[i];
            if (!key) continue;  // deleting the whole section
            if (!done && l.kind == Line::Key && sameName(l.name, key)) {
                if (value) out += keyLine(key, value);
                done = true;
                continue;
            }
            out += l.raw;
        }
        if (key && value && !done) {
            // A header follows, so the line before it has its line end; only at the end of the
            // file may one be needed.
            if (i < n) out += keyLine(key, value);
            else appendWithBreak(out, keyLine(key, value));
        }
        for (; i < n; ++i) out += (*lines)[i].raw;
    }

    std::string temp = fileName;
    if (temp.empty()) return 0;
    // The copy sits in the same directory, "net.ini" beside "net.in~", because rename cannot cross
    // file systems.
    temp.back() = '~';
    if (!writeWhole(temp, out, true)) {
        std::remove(temp.c_str());
        return 0;
    }
    // The copy replaces the file in one step: deleting the old file first would leave
    // the board without its adapter file if the power failed between the two steps.
    if (std::rename(temp.c_str(), fileName) != 0) {
        std::remove(temp.c_str());
        return 0;
    }
    return 1;
}

int writeIniLong(const char* section, const char* key, long value, const char* fileName) {
    return writeIniKey(section, key, std::to_string(value).c_str(), fileName);
}

int writeIniFloat(const char* section, const char* key, float value, const char* fileName) {
    // The largest float has 39 digits before the point and six after it, so 64 characters are
    // enough.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", static_cast<double>(value));
    return writeIniKey(section, key, buf, fileName);
}

int readIniString(const char* section, const char* key, const char* defaultValue, char* buffer,
                  int bufferSize, const char* fileName) {
    // Here the buffer is left untouched; otherwise it ends up terminated, and the copied length is
    // returned.
    if (!buffer || bufferSize <= 0 || !key) return 0;
    auto v = lookup(section, key, fileName);
    return copyOut(v ? *v : std::string(defaultValue ? defaultValue : ""), buffer, bufferSize);
}

long readIniLong(const char* section, const char* key, long defaultValue, const char* fileName) {
    auto v = lookup(section, key, fileName);
    if (!v) return defaultValue;
    std::string t = v->substr(0, 63);
    // "0x1F" gives 31, while "010" is decimal 10, not octal. Text that is no number gives 0, not
    // the default.
    int base = t.size() > 1 && (t[1] == 'x' || t[1] == 'X') ? 16 : 10;
    return std::strtol(t.c_str(), nullptr, base);
}

int readIniBool(const char* section, const char* key, int defaultValue, const char* fileName) {
    auto v = lookup(section, key, fileName);
    if (!v || v->empty()) return defaultValue;
    // Only the first character decides: "yes" and "10" give 1, "off" and "on" give the default.
    switch (std::toupper(static_cast<unsigned char>((*v)[0]))) {
        case '0': case 'F': case 'N': return 0;
        case '1': case 'T': case 'Y': return 1;
        default: return defaultValue;
    }
}

float readIniFloat(const char* section, const char* key, float defaultValue, const char* fileName) {
    auto v = lookup(section, key, fileName);
    if (!v) return defaultValue;
    return static_cast<float>(std::strtod(v->substr(0, 63).c_str(), nullptr));
}

// Sections count from 0 in file order, repeated names separately. An index past the end gives an
// empty text and 0, which lets a caller stop.
int readIniSection(int index, char* buffer, int bufferSize, const char* fileName) {
    if (!buffer || bufferSize <= 0) return 0;
    auto lines = readLines(fileName);
    int count = 0;
    if (lines)
        for (const Line& l : *lines)
            if (l.kind == Line::Header && count++ == index) return copyOut(l.name, buffer, bufferSize);
    return copyOut("", buffer, bufferSize);
}

// Counts key lines only, so comments and blank lines do not shift the index.
int readIniKey(const char* section, int index, char* buffer, int bufferSize, const char* fileName) {
    if (!buffer || bufferSize <= 0) return 0;
    auto lines = readLines(fileName);
    if (lines) {
        if (auto range = sectionRange(*lines, section)) {
            int count = 0;
            for (std::size_t i = range->first; i < range->second; ++i)
                if ((*lines)[i].kind == Line::Key && count++ == index)
                    return copyOut((*lines)[i].name, buffer, bufferSize);
        }
    }
    return copyOut("", buffer, bufferSize);
}

// A callback result of 0 ends the walk early, still with 1 returned. The texts passed belong to
// this call, so a callback must copy what it keeps. Sections without keys are not reported.
int browseIni(IniBrowseCallback callback, void* userData, const char* fileName) {
    if (!callback) return 0;
    auto lines = readLines(fileName);
    if (!lines) return 0;
    std::string section;
    for (const Line& l : *lines) {
        if (l.kind == Line::Header) section = l.name;
        else if (l.kind == Line::Key &&
                 callback(section.c_str(), l.name.c_str(), l.value.c_str(), userData) == 0)
            break;
    }
    return 1;
}

}  // namespace vexo
