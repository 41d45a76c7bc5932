#pragma once
// The gateway's logger. One Log object collects one line; its destructor hands the
// finished line on in one piece under a process-wide lock, so lines from different
// threads never interleave (see LogBatchScope for when the bytes reach the file).
//
// Callers test the level before composing a line, so a suppressed message costs one
// comparison. Use the macros:
//     VLOG_INFO << "QueueManager: connected to " << name;
//     VLOG(vexo::logDEBUG) << "...";
#include <chrono>
#include <functional>
#include <sstream>
#include <string>

namespace vexo {

inline constexpr int logERROR = 0;
inline constexpr int logWARNING = 1;
inline constexpr int logINFO = 2;
inline constexpr int logDEBUG = 3;

// Process-wide reporting level (initially INFO). A message of level L is produced only
// when L <= ReportingLevel(). No range check: -1 suppresses everything.
int ReportingLevel();
void SetReportingLevel(int level);
inline bool logEnabled(int level) { return level <= ReportingLevel(); }

// "ERROR", "WARNING", "INFO", "DEBUG", or "UNKOWN" for any other value.
std::string levelName(int level);

// Current UTC time as "YYYY-MM-DD HH:MM:SS.fffffff UTC" (seven fractional digits).
std::string logTimestamp();
// The same text for a given time (truncated to 100 ns).
std::string logTimestamp(std::chrono::system_clock::time_point time);

// The log file the gateway writes in file mode. The original fixed name
// "c:/tmp/tarvex.txt" is mapped to a Linux path through platform::mapWindowsPath;
// the environment variable TARVEX_LOG_FILE overrides it (tests use it).
inline constexpr const char* kLogFileName = "c:/tmp/tarvex.txt";
std::string logFilePath();

// Opens (creating or emptying) the log file: no symlink is followed, mode 0640.
// A failure leaves the log closed and reports nothing. Returns whether it is open.
bool openLogFile();
void closeLogFile();
bool isLogFileOpen();
// Writes every line still held by a batch and flushes standard output.
void flushLog();

// While at least one batch is open (on any thread; batches nest), finished lines are
// held in the logger's buffers, one per destination (file, standard output, standard
// error), shared by all threads, and written in writes of up to 64 KiB: a load that
// logs two lines per item then costs a few hundred writes instead of one per line.
// Nothing is lost or reordered:
//   - a WARNING or ERROR line is written at once, together with every line before it;
//   - the outermost batch writes what it holds when it ends (also when left by an
//     exception), and so do flushLog, closeLogFile and the process's normal exit;
//   - while a batch is open, a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT)
//     or std::terminate writes what is held before the previous handler runs.
// Outside a batch every line is written the moment it is finished.
class LogBatchScope {
public:
    LogBatchScope();
    ~LogBatchScope();
    LogBatchScope(const LogBatchScope&) = delete;
    LogBatchScope& operator=(const LogBatchScope&) = delete;
};

// The text with every control character escaped ("\n", "\r", "\t", "\xHH" for the
// others and for DEL). Each finished line passes through it, so no outside text in a
// message (a received frame, a settings value, a device's reply) can start a forged
// line of its own or put raw NUL bytes or terminal escapes into the log.
std::string escapeControlCharacters(std::string text);

// Test seam: when set, every finished line (with its trailing line feed) is also
// handed to the observer, under the output lock. Pass an empty function to remove it.
using LogObserver = std::function<void(int level, const std::string& line)>;
void setLogObserver(LogObserver observer);

class Log {
public:
    Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;
    ~Log();

    // Starts the line: "[" + logTimestamp() + "] " + levelName(level) + ": ".
    std::ostringstream& Get(int level = logINFO);

private:
    // The line's stream, lent by the writing thread's own small stock of streams
    // (a stream with its locale is costly to build at every line); it goes back
    // emptied, its formatting reset, when the line is written.
    std::ostringstream* os_;
    int level_ = logINFO;
};

}  // namespace vexo

#define VLOG(level) \
    if (!::vexo::logEnabled(level)) {} else ::vexo::Log().Get(level)
#define VLOG_ERROR VLOG(::vexo::logERROR)
#define VLOG_WARNING VLOG(::vexo::logWARNING)
#define VLOG_INFO VLOG(::vexo::logINFO)
#define VLOG_DEBUG VLOG(::vexo::logDEBUG)
