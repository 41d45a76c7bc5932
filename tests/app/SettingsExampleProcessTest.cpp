// Runs the example configuration the way the README's first command does
// (tools/run.sh, with the program already built): the example settings are placed
// next to the program, the gateway starts, queues its messages in the SQLite file of
// queue "001", and ends with code 2 on SIGINT.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "support/ChildProgram.h"
#include "support/FileText.h"
#include "support/SqliteNumber.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Number of messages ever queued in the queue's database (the loopback server may
// already have acknowledged some), -1 while it cannot be read.
int queuedMessages(const std::string& db) {
    if (!fs::exists(db)) return -1;
    return vexo::test::sqliteNumber(db, "SELECT seq FROM sqlite_sequence WHERE name = 'WS_MSG'", {}, 1000);
}

TEST(SettingsExampleProcess, RunCommandStartsTheExampleQueuesMessagesAndStopsOnSigint) {
    vexo::test::TempDir dir;
    ASSERT_FALSE(vexo::test::placeProgram(VEXO_BINARY_DIR "/vexo", dir.path()).empty());
    vexo::test::ChildProgram run("/bin/bash", dir.path(), {.runInPlace = true});
    ASSERT_TRUE(run.start({std::string(VEXO_SOURCE_DIR) + "/tools/run.sh"},
                          {{"VEXO_RUN_PREBUILT", "1"},
                           {"VEXO_RUN_BUILD_DIR", dir.path()},
                           {"TARVEX_LOG_FILE", dir.file("log.txt")}}));

    // Wait until the gateway has queued messages in its SQLite file.
    const std::string db = dir.file("vexo-queue.db");
    int count = -1;
    run.waitUntil([&] { return (count = queuedMessages(db)) > 0; });
    ASSERT_TRUE(run.running()) << "the gateway ended early:\n" << run.output();
    EXPECT_GT(count, 0) << run.output();
    // The example was placed next to the program by the run command.
    EXPECT_EQ(vexo::test::fileText(dir.file("settings.xml")),
              vexo::test::fileText(std::string(VEXO_SOURCE_DIR) + "/examples/settings.xml"));

    ASSERT_TRUE(run.signal(SIGINT));
    EXPECT_EQ(run.waitExit(), 2) << run.output();
    const std::string log = run.output();
    EXPECT_NE(log.find("Reading configuration data from: " + dir.file("settings.xml")),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Interrupt signal (2) received."), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR: Device type"), std::string::npos) << log;
    EXPECT_GT(queuedMessages(db), 0);
}

}  // namespace
