// Starts the built console program as a process against small settings files and
// checks its exit status and log lines. Each test runs its own copy of the program in
// its own directory, since the program reads settings.xml from where it is stored.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/ChildProgram.h"
#include "support/ProcessSettings.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

class ConsoleProcess : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(program.ok()); }

    static std::string settings(const std::string& level, const std::string& queue) {
        return vexo::test::minimalSettings(level, queue);
    }
    void writeSettings(const std::string& text) { std::ofstream(dir.file("settings.xml")) << text; }

    void start() {
        ASSERT_TRUE(program.start({}, {{"TZ", "UTC"},
                                       {"VEXO_COMMAND_RUNNER", "record"},
                                       {"TARVEX_LOG_FILE", dir.file("log.txt")}}));
    }
    bool waitUntil(const std::function<bool()>& ready) { return program.waitUntil(ready); }
    int waitExit() { return program.waitExit(); }

    std::string out() { return program.output(); }
    std::string err() { return program.errors(); }

    vexo::test::TempDir dir;
    vexo::test::ChildProgram program{VEXO_BINARY_DIR "/vexo", dir.path(), {.errorsApart = true}};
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
    ASSERT_TRUE(program.signal(SIGINT));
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
    ASSERT_TRUE(program.signal(SIGINT));
    EXPECT_EQ(waitExit(), 2) << err();
    EXPECT_EQ(out().find("Interrupt signal"), std::string::npos) << out();
}

}  // namespace
