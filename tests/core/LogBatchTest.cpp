// Lines held by a batch (a settings load) reach the file complete and in order, and
// nothing that matters waits: warnings, errors, lines outside a batch, a crash.
#include "core/Log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/ConfigManager.h"
#include "support/TempDir.h"

namespace vexo {
namespace {

using test::readFile;

// Message parts of the lines of a log text, in file order.
std::vector<std::string> messagesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line.substr(line.find(": ") + 2));
    return out;
}

using Messages = std::vector<std::string>;

class LogBatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ConfigManager::getInstance()->resetToDefaults();
        ConfigManager::getInstance()->setFileLogActive(true);
        SetReportingLevel(logINFO);
        ::setenv("TARVEX_LOG_FILE", dir.file("tarvex.txt").c_str(), 1);
        ASSERT_TRUE(openLogFile());
    }
    void TearDown() override {
        closeLogFile();
        ConfigManager::getInstance()->resetToDefaults();
        SetReportingLevel(logINFO);
        ::unsetenv("TARVEX_LOG_FILE");
    }
    Messages inFile() const { return messagesOf(readFile(logFilePath())); }
    test::TempDir dir;
};

TEST_F(LogBatchTest, HeldLinesReachTheFileInOrderWhenTheOutermostBatchEnds) {
    {
        LogBatchScope outer;
        VLOG_INFO << "one";
        {
            LogBatchScope inner;
            VLOG_INFO << "two";
        }
        try {
            LogBatchScope leftByException;
            VLOG_INFO << "three";
            throw std::runtime_error("load failed");
        } catch (const std::runtime_error&) {
        }
        VLOG_INFO << "four";
        EXPECT_EQ(inFile(), Messages{}) << "held while the outer batch is open";
    }
    EXPECT_EQ(inFile(), (Messages{"one", "two", "three", "four"}));
    VLOG_INFO << "five";
    EXPECT_EQ(inFile(), (Messages{"one", "two", "three", "four", "five"})) << "written at once after the batch";

    try {
        LogBatchScope only;
        VLOG_INFO << "six";
        throw std::runtime_error("load failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(inFile().back(), "six") << "an outermost batch left by an exception writes what it holds";
}

TEST_F(LogBatchTest, WarningOrErrorInsideABatchIsWrittenAtOnceWithEverythingBefore) {
    for (int level : {logWARNING, logERROR}) {
        ASSERT_TRUE(openLogFile());
        ::testing::internal::CaptureStderr();
        {
            LogBatchScope batch;
            VLOG_INFO << "before 1";
            VLOG_INFO << "before 2";
            VLOG(level) << "urgent";
            EXPECT_EQ(inFile(), (Messages{"before 1", "before 2", "urgent"})) << level;
            VLOG_INFO << "after";
            EXPECT_EQ(inFile().size(), 3u) << "the batch goes on holding";
        }
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(inFile(), (Messages{"before 1", "before 2", "urgent", "after"})) << level;
    }
}

TEST_F(LogBatchTest, ThreadsLoggingDuringABatchKeepTheOrderOfLogging) {
    // The observer sees the lines in the order they were logged (it runs under the
    // logger's lock); the file must hold exactly that sequence. The volume passes the
    // batch size many times, so full batches are written while the threads run.
    std::mutex mutex;
    std::string logged;
    setLogObserver([&](int, const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        logged += line;
    });
    constexpr int kThreads = 4, kLines = 1500;
    {
        LogBatchScope batch;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                const std::string payload(100, static_cast<char>('a' + t));
                for (int i = 0; i < kLines; ++i) VLOG_INFO << payload << ' ' << i;
            });
        for (int i = 0; i < kLines; ++i) VLOG_INFO << "loader " << i;
        for (auto& th : threads) th.join();
    }
    setLogObserver({});
    EXPECT_EQ(messagesOf(logged).size(), static_cast<std::size_t>((kThreads + 1) * kLines));
    EXPECT_TRUE(readFile(logFilePath()) == logged) << "the file differs from the order of logging";
}

// Sends one descriptor of the process to a file for as long as it lives.
class Redirect {
public:
    Redirect(int fd, const std::string& path) : fd_(fd), path_(path) {
        std::fflush(nullptr);
        saved_ = ::dup(fd);
        const int target = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(target, fd);
        ::close(target);
    }
    ~Redirect() {
        std::fflush(nullptr);
        ::dup2(saved_, fd_);
        ::close(saved_);
    }
    Messages messages() const { return messagesOf(readFile(path_)); }

private:
    int fd_;
    int saved_;
    std::string path_;
};

TEST_F(LogBatchTest, ConsoleOutputAndTheEchoOnStandardErrorFollowTheSameRule) {
    struct Case {
        bool fileMode;
        int reporting;
        int fd;
    };
    // Console mode writes standard output; file mode at DEBUG echoes every line to
    // standard error.
    for (const Case c : {Case{false, logINFO, STDOUT_FILENO}, Case{true, logDEBUG, STDERR_FILENO}}) {
        ConfigManager::getInstance()->setFileLogActive(c.fileMode);
        SetReportingLevel(c.reporting);
        Redirect out(c.fd, dir.file("fd.txt"));
        {
            LogBatchScope batch;
            VLOG_INFO << "held";
            EXPECT_EQ(out.messages(), Messages{}) << c.fd;
            VLOG_WARNING << "urgent";
            EXPECT_EQ(out.messages(), (Messages{"held", "urgent"})) << c.fd;
            VLOG_INFO << "held again";
        }
        EXPECT_EQ(out.messages(), (Messages{"held", "urgent", "held again"})) << c.fd;
        VLOG_INFO << "outside";
        EXPECT_EQ(out.messages().back(), "outside") << c.fd;
    }
}

TEST_F(LogBatchTest, CrashOrExitDuringABatchStillWritesWhatIsHeld) {
    struct Case {
        const char* name;
        void (*end)();
        int exitStatus;   // -1: the process must die of a signal
    };
    const Case cases[] = {
        {"std::terminate", [] { std::terminate(); }, -1},
        {"exception leaving a thread",
         [] { std::thread([] { throw std::runtime_error("unhandled"); }).join(); }, -1},
        {"abort", [] { std::abort(); }, -1},
        {"SIGSEGV", [] { ::raise(SIGSEGV); }, -1},
        {"exit", [] { std::exit(3); }, 3},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(openLogFile());
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int devNull = ::open("/dev/null", O_WRONLY);
            ::dup2(devNull, STDERR_FILENO);
            // Never closed: the load is still running. Kept reachable, so no leak report.
            static LogBatchScope* const running = new LogBatchScope;
            (void)running;
            VLOG_INFO << "held 1";
            VLOG_INFO << "held 2";
            c.end();
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (c.exitStatus < 0) {
            // Killed by the signal, or ended by a sanitizer's report of it.
            EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0))
                << c.name << " status " << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exitStatus) << c.name;
        }
        EXPECT_EQ(inFile(), (Messages{"held 1", "held 2"})) << c.name;
    }
}

}  // namespace
}  // namespace vexo
