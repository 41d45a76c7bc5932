// Runs the example configuration the way the README's first command does
// (tools/run.sh, with the program already built): the example settings are placed
// next to the program, the gateway starts, queues its messages in the SQLite file of
// queue "001", and ends with code 2 on SIGINT.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Number of messages ever queued in the queue's database (the loopback server may
// already have acknowledged some), -1 while it cannot be read.
int queuedMessages(const std::string& db) {
    if (!fs::exists(db)) return -1;
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(h);
        return -1;
    }
    sqlite3_busy_timeout(h, 1000);
    int count = -1;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT seq FROM sqlite_sequence WHERE name = 'WS_MSG'", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        count = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return count;
}

TEST(SettingsExampleProcess, RunCommandStartsTheExampleQueuesMessagesAndStopsOnSigint) {
    vexo::test::TempDir dir;
    std::error_code ec;
    fs::create_hard_link(VEXO_BINARY_DIR "/vexo", dir.file("vexo"), ec);
    if (ec) fs::copy_file(VEXO_BINARY_DIR "/vexo", dir.file("vexo"), ec);
    ASSERT_FALSE(ec) << ec.message();

    const std::string out = dir.file("out.txt");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv("VEXO_RUN_PREBUILT", "1", 1);
        ::setenv("VEXO_RUN_BUILD_DIR", dir.path().c_str(), 1);
        ::setenv("TARVEX_LOG_FILE", dir.file("log.txt").c_str(), 1);
        FILE* f = std::freopen(out.c_str(), "w", stdout);
        (void)f;
        ::dup2(STDOUT_FILENO, STDERR_FILENO);
        const std::string script = std::string(VEXO_SOURCE_DIR) + "/tools/run.sh";
        ::execl("/bin/bash", "bash", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }

    // Wait (generously) until the gateway has queued messages in its SQLite file.
    const std::string db = dir.file("vexo-queue.db");
    int count = -1;
    int status = 0;
    bool exited = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            break;
        }
        count = queuedMessages(db);
        if (count > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(exited) << "the gateway ended early:\n" << readFile(out);
    EXPECT_GT(count, 0) << readFile(out);
    // The example was placed next to the program by the run command.
    EXPECT_EQ(readFile(dir.file("settings.xml")),
              readFile(std::string(VEXO_SOURCE_DIR) + "/examples/settings.xml"));

    ASSERT_EQ(::kill(pid, SIGINT), 0);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << readFile(out);
    EXPECT_EQ(WEXITSTATUS(status), 2);
    const std::string log = readFile(out);
    EXPECT_NE(log.find("Reading configuration data from: " + dir.file("settings.xml")),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Interrupt signal (2) received."), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR: Device type"), std::string::npos) << log;
    EXPECT_GT(queuedMessages(db), 0);
}

}  // namespace
