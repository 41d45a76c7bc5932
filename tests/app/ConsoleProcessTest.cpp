// Starts the built console program as a process against small settings files and
// checks its exit status and log lines. Each test runs its own copy of the program in
// its own directory, since the program reads settings.xml from where it is stored.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "support/ProcessSettings.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}


class ConsoleProcess : public ::testing::Test {
protected:
    void SetUp() override {
        program = dir.file("vexo");
        std::error_code ec;
        fs::create_hard_link(VEXO_BINARY_DIR "/vexo", program, ec);
        if (ec) fs::copy_file(VEXO_BINARY_DIR "/vexo", program, ec);
        ASSERT_FALSE(ec) << ec.message();
    }
    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }

    static std::string settings(const std::string& level, const std::string& queue) {
        return vexo::test::minimalSettings(level, queue);
    }
    void writeSettings(const std::string& text) { std::ofstream(dir.file("settings.xml")) << text; }

    void start() {
        pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int out = ::open(dir.file("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = ::open(dir.file("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::setenv("TZ", "UTC", 1);
            ::setenv("VEXO_COMMAND_RUNNER", "record", 1);
            ::setenv("TARVEX_LOG_FILE", dir.file("log.txt").c_str(), 1);
            ::chdir(dir.path().c_str());
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }

    // Waits until the predicate holds (or the program ends); false when it never does.
    bool waitUntil(const std::function<bool()>& ready) {
        for (int i = 0; i < 6000; ++i) {
            if (ready()) return true;
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                exitStatus = status;
                return ready();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    int waitExit() {
        if (pid > 0) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            pid = -1;
            exitStatus = status;
        }
        return WIFEXITED(exitStatus) ? WEXITSTATUS(exitStatus) : 1000 + WTERMSIG(exitStatus);
    }

    std::string out() { return readFile(dir.file("out.txt")); }
    std::string err() { return readFile(dir.file("err.txt")); }

    vexo::test::TempDir dir;
    std::string program;
    pid_t pid = -1;
    int exitStatus = 0;
};

TEST_F(ConsoleProcess, MissingSettingsFileEndsWith255) {
    start();
    EXPECT_EQ(waitExit(), 255) << err();
    const std::string o = out();
    EXPECT_NE(o.find("] ERROR: Could not find Settings file in path: " + dir.file("settings.xml") + "\n"),
              std::string::npos) << o;
    EXPECT_NE(o.find("] ERROR: Error loading settings file\n"), std::string::npos) << o;
}

TEST_F(ConsoleProcess, UnparsableSettingsFileEndsWith255) {
    writeSettings("<settings>");
    start();
    EXPECT_EQ(waitExit(), 255) << err();
    const std::string o = out();
    EXPECT_NE(o.find("] ERROR: Could not parse Settings file! Start-end tags mismatch\n"), std::string::npos) << o;
    EXPECT_NE(o.find("] ERROR: Error loading settings file\n"), std::string::npos) << o;
}

TEST_F(ConsoleProcess, InterruptEndsTheMainLoopInOrderWithCode2) {
    writeSettings(settings("2", "<queue type=\"QueueMemory\" key=\"001\"/>"));
    start();
    ASSERT_TRUE(waitUntil([&] { return out().find("QueueManager: connected to 001") != std::string::npos; }))
        << out() << err();
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    EXPECT_EQ(waitExit(), 2) << err();
    const std::string o = out();
    const auto interrupt = o.find("] INFO: Interrupt signal (2) received.\n");
    ASSERT_NE(interrupt, std::string::npos) << o;
    // The queues are closed after the interrupt, by the orderly stop.
    const auto closed = o.find("QueueManager: closed connection 001");
    ASSERT_NE(closed, std::string::npos) << o;
    EXPECT_GT(closed, interrupt);
    EXPECT_EQ(o.find("ERROR: Error loading settings file"), std::string::npos);
}

TEST_F(ConsoleProcess, InterruptAtLevelErrorWritesNoLineAndStillEndsWith2) {
    // The SQLite file of queue "001" appears once the queues section is read, that is
    // after the configuration section has set the level.
    writeSettings(settings("0", "<queue type=\"QueueSQlite\" key=\"001\">q.db</queue>"));
    start();
    ASSERT_TRUE(waitUntil([&] { return fs::exists(dir.file("q.db")); })) << out() << err();
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    EXPECT_EQ(waitExit(), 2) << err();
    EXPECT_EQ(out().find("Interrupt signal"), std::string::npos) << out();
}

}  // namespace
