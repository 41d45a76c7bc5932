#include "core/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <date/date.h>

#include "core/ConfigManager.h"
#include "platform/WindowsPath.h"

namespace vexo {

namespace {

std::atomic<int> g_reportingLevel{logINFO};

// Guards the file handle, the observer and every write of a finished line.
std::mutex& outputMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::FILE* g_logFile = nullptr;
LogObserver* g_observer = nullptr;

void writeAll(std::FILE* f, const std::string& s) {
    if (f) (void)std::fwrite(s.data(), 1, s.size(), f);
}

}  // namespace

int ReportingLevel() { return g_reportingLevel.load(std::memory_order_relaxed); }

void SetReportingLevel(int level) { g_reportingLevel.store(level, std::memory_order_relaxed); }

std::string levelName(int level) {
    switch (level) {
        case logERROR: return "ERROR";
        case logWARNING: return "WARNING";
        case logINFO: return "INFO";
        case logDEBUG: return "DEBUG";
        default: return "UNKOWN";
    }
}

std::string logTimestamp() {
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    auto now = std::chrono::time_point_cast<Ticks>(std::chrono::system_clock::now());
    return date::format("%F %T %Z", now);
}

std::string logFilePath() {
    if (const char* env = std::getenv("TARVEX_LOG_FILE"); env && *env) return env;
    return platform::mapWindowsPath(kLogFileName);
}

bool openLogFile() {
    std::string path = logFilePath();
    std::lock_guard<std::mutex> lock(outputMutex());
    if (g_logFile) {
        std::fclose(g_logFile);
        g_logFile = nullptr;
    }
    // Never follow a symbolic link: the log may sit in a folder others can write to.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    (void)::fchmod(fd, 0640);  // an existing file keeps no wider mode
    g_logFile = ::fdopen(fd, "w");
    if (!g_logFile) {
        ::close(fd);
        return false;
    }
    return true;
}

void closeLogFile() {
    std::lock_guard<std::mutex> lock(outputMutex());
    if (g_logFile) {
        std::fclose(g_logFile);
        g_logFile = nullptr;
    }
}

bool isLogFileOpen() {
    std::lock_guard<std::mutex> lock(outputMutex());
    return g_logFile != nullptr;
}

namespace {
void flushLocked(bool fileMode) {
    if (fileMode) {
        if (g_logFile) std::fflush(g_logFile);
    } else {
        std::fflush(stdout);
    }
}
}  // namespace

void flushLog() {
    bool fileMode = ConfigManager::getInstance()->isFileLogActive();
    std::lock_guard<std::mutex> lock(outputMutex());
    flushLocked(fileMode);
}

void setLogObserver(LogObserver observer) {
    std::lock_guard<std::mutex> lock(outputMutex());
    delete g_observer;
    g_observer = observer ? new LogObserver(std::move(observer)) : nullptr;
}

std::string escapeControlCharacters(std::string text) {
    auto isControl = [](unsigned char c) { return c < 0x20 || c == 0x7F; };
    if (std::none_of(text.begin(), text.end(), isControl)) return text;
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 16);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (!isControl(c)) {
            out += ch;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::ostringstream& Log::Get(int level) {
    os_ << '[' << logTimestamp() << "] " << levelName(level) << ": ";
    level_ = level;
    return os_;
}

Log::~Log() {
    const std::string line = escapeControlCharacters(os_.str()) + '\n';
    const bool fileMode = ConfigManager::getInstance()->isFileLogActive();
    std::lock_guard<std::mutex> lock(outputMutex());
    if (!fileMode) {
        writeAll(stdout, line);
        std::fflush(stdout);
    } else if (g_logFile) {
        writeAll(g_logFile, line);
        if (level_ == logERROR || ReportingLevel() > logINFO) writeAll(stderr, line);
        flushLocked(true);
    } else {
        writeAll(stderr,
                 "ERROR - tried to write to log file before it was open! The following won't be "
                 "logged:\n" +
                     line);
    }
    if (g_observer) (*g_observer)(level_, line);
}

}  // namespace vexo
