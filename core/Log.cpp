#include "core/Log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <string>
#include <vector>
#include <mutex>

#include <date/date.h>

#include "core/ConfigManager.h"
#include "core/FileWrite.h"
#include "platform/WindowsPath.h"

namespace vexo {

namespace {

std::atomic<int> g_reportingLevel{logINFO};

// Guards the file descriptor, the observer, the batch depth and every write of a
// finished line.
std::mutex& outputMutex() {
    static auto* m = new std::mutex;
    return *m;
}
LogObserver* g_observer = nullptr;

// Writes every byte unless the descriptor fails. Async-signal-safe: the crash path uses it.
void writeFd(int fd, const char* data, std::size_t size) noexcept {
    if (fd >= 0) (void)writeAllBytes(fd, data, size);
}

// One destination of finished lines (the log file, standard output, standard error)
// with the bytes not yet written to it. Outside a batch a line passes through and is
// written at once; inside, it waits until the batch is full, an urgent line comes or the
// batch ends. The bytes live in static storage and `used` is published after they are
// copied, so the crash path can write them without a lock or an allocation.
constexpr std::size_t kBatchBytes = 64 * 1024;
struct Sink {
    constexpr explicit Sink(int descriptor) : fd(descriptor) {}
    std::atomic<int> fd;
    std::atomic<std::size_t> used{0};
    char bytes[kBatchBytes]{};
};
constinit Sink g_fileSink{-1};
constinit Sink g_outSink{STDOUT_FILENO};
constinit Sink g_errSink{STDERR_FILENO};
Sink* const g_sinks[] = {&g_fileSink, &g_outSink, &g_errSink};

// Lock held. Standard output is shared with stdio users of the process: their
// buffered bytes go first, so both keep their order.
void writeLocked(Sink& sink, const char* data, std::size_t size) {
    if (&sink == &g_outSink) std::fflush(stdout);
    writeFd(sink.fd.load(std::memory_order_relaxed), data, size);
}

// Lock held. Writes what waits in the sink.
void drainLocked(Sink& sink) {
    const std::size_t used = sink.used.load(std::memory_order_relaxed);
    if (used == 0) return;
    writeLocked(sink, sink.bytes, used);
    sink.used.store(0, std::memory_order_release);
}

void drainAllLocked() {
    for (Sink* sink : g_sinks) drainLocked(*sink);
}

// Lock held. Queues the text behind what waits in the sink; a full batch is written
// first, a text longer than a batch is written by itself.
void addLocked(Sink& sink, const std::string& text) {
    std::size_t used = sink.used.load(std::memory_order_relaxed);
    if (used + text.size() > kBatchBytes) {
        drainLocked(sink);
        used = 0;
    }
    if (text.size() > kBatchBytes) {
        writeLocked(sink, text.data(), text.size());
        return;
    }
    std::memcpy(sink.bytes + used, text.data(), text.size());
    sink.used.store(used + text.size(), std::memory_order_release);
}

// Crash path (fatal signal, std::terminate): no lock, no allocation. Each waiting byte
// is taken once, so a terminate handler that ends in abort() writes nothing twice.
void writeWaitingAfterCrash() noexcept {
    for (Sink* sink : g_sinks) {
        const std::size_t used = sink->used.exchange(0, std::memory_order_acq_rel);
        if (used > 0) writeFd(sink->fd.load(std::memory_order_relaxed), sink->bytes, used);
    }
}

// Open batches (lock held to change). Once the process exits, lines are no longer held.
int g_batchDepth = 0;
bool g_exiting = false;
bool batchingLocked() { return g_batchDepth > 0 && !g_exiting; }

}  // namespace

int ReportingLevel() { return g_reportingLevel.load(std::memory_order_relaxed); }

void SetReportingLevel(int level) { g_reportingLevel.store(level, std::memory_order_relaxed); }

namespace {

const char* levelText(int level) {
    switch (level) {
        case logERROR: return "ERROR";
        case logWARNING: return "WARNING";
        case logINFO: return "INFO";
        case logDEBUG: return "DEBUG";
        default: return "UNKOWN";
    }
}

using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
constexpr std::size_t kStampLength = 31;   // "YYYY-MM-DD HH:MM:SS.fffffff UTC"

void putDigits(char* out, std::int64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// Writes the time stamp of `time` into out (kStampLength characters) and returns
// true, or false for a time outside the years 0000-9999 (left to the date library).
// The date and the whole seconds are formatted once per second and thread.
bool formatStamp(std::chrono::system_clock::time_point time, char* out) {
    const std::int64_t ticks = std::chrono::time_point_cast<Ticks>(time).time_since_epoch().count();
    if (ticks < 0) return false;
    const std::int64_t second = ticks / 10000000;
    struct Cache {
        std::int64_t second = -1;
        char head[19];   // "YYYY-MM-DD HH:MM:SS"
    };
    thread_local Cache cache;
    if (cache.second != second) {
        const date::sys_days day{date::days{second / 86400}};
        const date::year_month_day ymd{day};
        const int year = static_cast<int>(ymd.year());
        if (year > 9999) return false;
        const std::int64_t inDay = second % 86400;
        putDigits(cache.head, year, 4);
        cache.head[4] = '-';
        putDigits(cache.head + 5, static_cast<unsigned>(ymd.month()), 2);
        cache.head[7] = '-';
        putDigits(cache.head + 8, static_cast<unsigned>(ymd.day()), 2);
        cache.head[10] = ' ';
        putDigits(cache.head + 11, inDay / 3600, 2);
        cache.head[13] = ':';
        putDigits(cache.head + 14, inDay / 60 % 60, 2);
        cache.head[16] = ':';
        putDigits(cache.head + 17, inDay % 60, 2);
        cache.second = second;
    }
    std::memcpy(out, cache.head, sizeof cache.head);
    out[19] = '.';
    putDigits(out + 20, ticks % 10000000, 7);
    std::memcpy(out + 27, " UTC", 4);
    return true;
}

}  // namespace

std::string levelName(int level) { return levelText(level); }

std::string logTimestamp(std::chrono::system_clock::time_point time) {
    char text[kStampLength];
    if (formatStamp(time, text)) return std::string(text, kStampLength);
    return date::format("%F %T %Z", std::chrono::time_point_cast<Ticks>(time));
}

std::string logTimestamp() { return logTimestamp(std::chrono::system_clock::now()); }

std::string logFilePath() {
    if (const char* env = std::getenv("TARVEX_LOG_FILE"); env && *env) return env;
    return platform::mapWindowsPath(kLogFileName);
}

bool openLogFile() {
    std::string path = logFilePath();
    std::lock_guard<std::mutex> lock(outputMutex());
    if (const int old = g_fileSink.fd.load(std::memory_order_relaxed); old >= 0) {
        drainLocked(g_fileSink);
        g_fileSink.fd.store(-1, std::memory_order_relaxed);
        ::close(old);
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
    g_fileSink.fd.store(fd, std::memory_order_relaxed);
    return true;
}

void closeLogFile() {
    std::lock_guard<std::mutex> lock(outputMutex());
    if (const int fd = g_fileSink.fd.load(std::memory_order_relaxed); fd >= 0) {
        drainLocked(g_fileSink);
        g_fileSink.fd.store(-1, std::memory_order_relaxed);
        ::close(fd);
    }
}

bool isLogFileOpen() {
    std::lock_guard<std::mutex> lock(outputMutex());
    return g_fileSink.fd.load(std::memory_order_relaxed) >= 0;
}

void flushLog() {
    std::lock_guard<std::mutex> lock(outputMutex());
    drainAllLocked();
    std::fflush(stdout);
}

namespace {

// While a batch is open, a fatal signal or std::terminate still writes what waits.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_previousAction[std::size(kFatalSignals)];
std::terminate_handler g_previousTerminate = nullptr;

extern "C" void onFatalSignal(int signal, siginfo_t* info, void*) {
    const int savedErrno = errno;
    writeWaitingAfterCrash();
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
        if (kFatalSignals[i] == signal) ::sigaction(signal, &g_previousAction[i], nullptr);
    }
    // A fault comes again from the same instruction, now to the previous disposition;
    // a signal that was sent (abort, kill) is sent again, delivered when this returns.
    if (info == nullptr || info->si_code <= 0) ::raise(signal);
    errno = savedErrno;
}

[[noreturn]] void onTerminate() {
    writeWaitingAfterCrash();
    if (g_previousTerminate) g_previousTerminate();
    std::abort();
}

bool isOurs(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == onFatalSignal;
}

void installCrashPathLocked() {
    g_previousTerminate = std::set_terminate(onTerminate);
    if (g_previousTerminate == onTerminate) g_previousTerminate = nullptr;
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
        struct sigaction action {};
        action.sa_sigaction = onFatalSignal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        struct sigaction current {};
        if (::sigaction(kFatalSignals[i], nullptr, &current) == 0 && isOurs(current)) continue;
        ::sigaction(kFatalSignals[i], &action, &g_previousAction[i]);
    }
}

// Gives back what was there before, unless someone replaced our handlers meanwhile.
void removeCrashPathLocked() {
    if (std::get_terminate() == onTerminate) std::set_terminate(g_previousTerminate);
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
        struct sigaction current {};
        if (::sigaction(kFatalSignals[i], nullptr, &current) == 0 && isOurs(current))
            ::sigaction(kFatalSignals[i], &g_previousAction[i], nullptr);
    }
}

void writeWaitingAtExit() {
    std::lock_guard<std::mutex> lock(outputMutex());
    g_exiting = true;
    drainAllLocked();
}

}  // namespace

LogBatchScope::LogBatchScope() {
    static const bool atExitRegistered = std::atexit(writeWaitingAtExit) == 0;
    (void)atExitRegistered;
    std::lock_guard<std::mutex> lock(outputMutex());
    if (g_batchDepth++ == 0) installCrashPathLocked();
}

LogBatchScope::~LogBatchScope() {
    std::lock_guard<std::mutex> lock(outputMutex());
    if (--g_batchDepth == 0) {
        drainAllLocked();
        removeCrashPathLocked();
    }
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

namespace {

// The streams a thread lends to its lines. A line composed while another is being
// composed on the same thread (a message that logs while it is formatted) takes a
// stream of its own.
// Lines are still written after the thread's stock is gone (objects destroyed at the
// end of the program log): the flag, which has no destructor, tells so.
thread_local bool t_stockGone = false;
struct StreamStock {
    std::vector<std::unique_ptr<std::ostringstream>> free;
    ~StreamStock() { t_stockGone = true; }
};
thread_local StreamStock t_stock;

std::ostringstream* takeStream() {
    if (t_stockGone) return new std::ostringstream;
    auto& stock = t_stock;
    if (stock.free.empty()) return new std::ostringstream;
    std::ostringstream* os = stock.free.back().release();
    stock.free.pop_back();
    return os;
}

void returnStream(std::ostringstream* os, std::string buffer) {
    if (t_stockGone) {
        delete os;
        return;
    }
    auto& stock = t_stock;
    if (stock.free.size() >= 4) {
        delete os;
        return;
    }
    buffer.clear();
    if (buffer.capacity() > 4096) buffer = std::string();
    os->str(std::move(buffer));
    os->clear();
    os->flags(std::ios_base::dec | std::ios_base::skipws);
    os->precision(6);
    os->width(0);
    os->fill(' ');
    stock.free.emplace_back(os);
}

bool hasControl(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7F;
    });
}

}  // namespace

Log::Log() : os_(takeStream()) {}

std::ostringstream& Log::Get(int level) {
    char stamp[kStampLength + 1];
    stamp[0] = '[';
    if (formatStamp(std::chrono::system_clock::now(), stamp + 1)) {
        os_->write(stamp, kStampLength + 1);
    } else {
        *os_ << '[' << logTimestamp();
    }
    *os_ << "] " << levelText(level) << ": ";
    level_ = level;
    return *os_;
}

Log::~Log() {
    // The composed text is moved out of the stream, not copied.
    std::string line = std::move(*os_).str();
    if (hasControl(line)) line = escapeControlCharacters(std::move(line));
    line += '\n';
    const bool fileMode = ConfigManager::getInstance()->isFileLogActive();
    {
        std::lock_guard<std::mutex> lock(outputMutex());
        // A warning or an error is written at once, with everything logged before it.
        bool urgent = level_ <= logWARNING;
        if (!fileMode) {
            addLocked(g_outSink, line);
        } else if (g_fileSink.fd.load(std::memory_order_relaxed) >= 0) {
            addLocked(g_fileSink, line);
            if (level_ == logERROR || ReportingLevel() > logINFO) addLocked(g_errSink, line);
        } else {
            addLocked(g_errSink,
                      "ERROR - tried to write to log file before it was open! The following won't be "
                      "logged:\n" +
                          line);
            urgent = true;
        }
        if (urgent || !batchingLocked()) drainAllLocked();
        if (g_observer) (*g_observer)(level_, line);
    }
    returnStream(os_, std::move(line));
}

}  // namespace vexo
