/*
 * Gives expressions bit operations, local calendar fields, power control, number formatting and a
 * check on file paths. Numbers come in and go out as doubles; the bit functions pass through a
 * 32-bit integer in between. No state is kept between calls, so two calendar calls read the clock
 * separately and can fall on either side of midnight. A file path is first normalised as text
 * against the resolved base directory, and then the file system is asked where its parent really
 * lies.
 */
#include "data/ExpressionFunctions.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>

#include "core/Log.h"
#include "core/Paths.h"
#include "data/Data.h"
#include "data/DataClock.h"
#include "admin/SystemManager.h"

namespace vexo::exprfn {

namespace {

std::tm localNow() {
    std::time_t t = static_cast<std::time_t>(DataClock::wallSeconds());
    // A clock set before 1970 is read as the epoch itself.
    if (t < 0) t = 0;
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

}  // namespace

double getbit(double value, double bit) {
    uint32_t v = static_cast<uint32_t>(truncateToInt32(value));
    // Keeping the low five bits holds the shift within 0..31, since shifting a 32-bit value by 32
    // or more is undefined: bit 33 becomes 1 and bit -1 becomes 31.
    uint32_t n = static_cast<uint32_t>(truncateToInt32(bit)) & 31u;
    return static_cast<double>((v >> n) & 1u);
}

double setbit(double value, double bit, double state) {
    uint32_t v = static_cast<uint32_t>(truncateToInt32(value));
    uint32_t n = static_cast<uint32_t>(truncateToInt32(bit)) & 31u;
    int32_t s = truncateToInt32(state);
    uint32_t mask = 1u << n;
    uint32_t r = (s == 1) ? (v | mask) : (v & ~mask);
    // Going back through int32_t keeps the sign: setting bit 31 of 0 gives -2147483648, not
    // 2147483648.
    return static_cast<double>(static_cast<int32_t>(r));
}

double getCurrentDay() { return localNow().tm_mday; }
double getCurrentMonth() { return localNow().tm_mon + 1; }
double getCurrentYear() { return localNow().tm_year + 1900; }
double getCurrentHour() { return localNow().tm_hour; }
double getCurrentMinute() { return localNow().tm_min; }
double getCurrentSecond() { return localNow().tm_sec; }
double getCurrentWeekDay() { return localNow().tm_wday; }
double getCurrentYearDay() { return localNow().tm_yday + 1; }

double shutdownSystem() {
    SystemManager::getInstance()->shutdownSystem();
    return 0.0;
}

double restartSystem() {
    SystemManager::getInstance()->restartSystem();
    return 0.0;
}

std::string toStr(double value) {
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, "%f", value);
    if (n < 0) return std::string();
    // snprintf returns the length the text needs without its terminator, so n below 512 means buf
    // holds all of it: 1.5 gives "1.500000" and n = 8.
    if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
    std::string s(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(s.data(), s.size(), "%f", value);
    s.resize(static_cast<size_t>(n));
    return s;
}

std::string expressionFilesDirectory() {
    // A variable that is set but empty counts as unset.
    if (const char* dir = std::getenv("VEXO_EXPRESSION_FILES_DIR"); dir && *dir) return dir;
    return getExecutableDirectory() + "/expression-files";
}

namespace {

std::string realDirectory(const std::string& path) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) return std::string();
    return buf;
}

std::string refuse(const std::string& requested, const char* why) {
    VLOG_ERROR << "Expression file " << requested << " refused: " << why;
    return std::string();
}

}  // namespace

std::string expressionFilePath(const std::string& requested) {
    if (requested.empty()) return std::string();
    const std::string base = realDirectory(expressionFilesDirectory());
    if (base.empty()) return refuse(requested, "the expression file directory does not exist");
    std::string relative;
    if (requested.front() == '/') {
        // The added slash keeps out a sibling with the same prefix: with base /a/files, the name
        // /a/files2/x does not match.
        if (requested.compare(0, base.size() + 1, base + "/") != 0)
            return refuse(requested, "outside the expression file directory");
        relative = requested.substr(base.size() + 1);
    } else {
        relative = requested;
    }
    std::string clean;
    size_t start = 0;
    // Rebuilds the name without empty and "." parts: "a//./b.txt" becomes "a/b.txt".
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        const std::string part = relative.substr(start, end - start);
        if (part == "..") return refuse(requested, "\"..\" is not allowed");
        if (!part.empty() && part != ".") {
            if (!clean.empty()) clean += '/';
            clean += part;
        }
        start = end + 1;
    }
    if (clean.empty()) return refuse(requested, "no file name");
    const std::string full = base + "/" + clean;
    // Resolving the parent instead of the file lets a file that is still to be created pass, but
    // its directory must exist.
    const std::string parent = realDirectory(parentPath(full));
    if (parent.empty() || (parent != base && parent.compare(0, base.size() + 1, base + "/") != 0))
        return refuse(requested, "outside the expression file directory");
    struct stat st {};
    // lstat looks at the link itself, where stat would follow it.
    if (::lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return refuse(requested, "symbolic link");
    return full;
}

}  // namespace vexo::exprfn
