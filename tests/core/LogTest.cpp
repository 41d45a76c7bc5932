/*
 * Checks the logger from the composed line to its destination: standard output in console mode,
 * the log file and standard error in file mode. The reporting level, the ConfigManager singleton
 * and the TARVEX_LOG_FILE variable are shared by the whole process, so the fixture sets them
 * before a test and restores them afterwards. Tests that need the file switch file mode on first
 * and then call openLogFile(), which empties what was there. Output is captured or read back and
 * compared as text, including line boundaries, escaping and the order of the parts.
 */
#include "core/Log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <date/date.h>

#include "core/ConfigManager.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace vexo {
namespace {

using test::readFile;

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ConfigManager::getInstance()->resetToDefaults();
        SetReportingLevel(logINFO);
        ::setenv("TARVEX_LOG_FILE", dir.file("tarvex.txt").c_str(), 1);
    }
    // Closing comes first, while the directory still exists: the dir member is destroyed only
    // after TearDown, together with the fixture.
    void TearDown() override {
        closeLogFile();
        ConfigManager::getInstance()->resetToDefaults();
        SetReportingLevel(logINFO);
        ::unsetenv("TARVEX_LOG_FILE");
    }
    test::TempDir dir;
};

TEST_F(LogTest, LineHasUtcTimestampWithSevenDigitsAndLevelName) {
    const std::regex head(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{7} UTC\] )");
    struct Case { int level; const char* name; };
    for (Case c : {Case{logERROR, "ERROR"}, Case{logWARNING, "WARNING"}, Case{logINFO, "INFO"},
                   Case{logDEBUG, "DEBUG"}, Case{7, "UNKOWN"}, Case{-1, "UNKOWN"}}) {
        test::LogCapture log(10);
        ::testing::internal::CaptureStdout();
        // The temporary Log ends with this statement, and its line must be out by then because the
        // capture is read straight after.
        Log().Get(c.level) << "x " << 42;
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(std::regex_search(out, head)) << out;
        // Cuts the variable timestamp off behind "] ", so the rest can be compared exactly. Levels
        // 7 and -1 must come out as UNKOWN.
        EXPECT_EQ(out.substr(out.find("] ") + 2), std::string(c.name) + ": x 42\n");
        EXPECT_EQ(levelName(c.level), c.name);
    }
}

TEST_F(LogTest, TimestampMatchesTheDateLibraryAcrossDaysYearsAndFractions) {
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    using std::chrono::system_clock;
    // Values count ticks of 100 ns, 10000000 to a second. The remainder 79999 must print as
    // .0079999, which fails if leading zeros are dropped. The other values sit next to changes of
    // day and year, where a wrong calendar rule or a stale cached date would show.
    const std::int64_t cases[] = {
        0,                        // the epoch
        1700000000LL * 10000000 + 79999,          // 2023-11-14 22:13:20.0079999
        951782399LL * 10000000 + 9999999,         // 2000-02-28 23:59:59.9999999
        951782400LL * 10000000,                   // 2000-02-29, a leap day
        1735689599LL * 10000000 + 5000000,        // the last second of 2024
        1735689600LL * 10000000 + 1,              // 2025-01-01, one tick in
        4102444800LL * 10000000 + 1234567,        // 2100-01-01 (no leap day that year)
        7289654399LL * 10000000 + 9999999,        // 2200-12-31 23:59:59.9999999
    };
    for (std::int64_t ticks : cases) {
        // With a clock that counts nanoseconds, the latest case is about 7.29e18, still below the
        // signed 64-bit limit of about 9.22e18. Much later dates would overflow here.
        const system_clock::time_point t{std::chrono::duration_cast<system_clock::duration>(Ticks{ticks})};
        // Twice: the second call takes the date from the per-second cache.
        for (int pass = 0; pass < 2; ++pass)
            EXPECT_EQ(logTimestamp(t), date::format("%F %T %Z", std::chrono::time_point_cast<Ticks>(t))) << ticks;
    }
}

TEST_F(LogTest, LineComposedWhileAnotherIsFormattedGetsAStreamOfItsOwn) {
    test::LogCapture log(logINFO);
    ::testing::internal::CaptureStdout();
    // Logs a complete line while the outer line is still being composed, and leaves std::hex set
    // on its own stream. Sharing one stream would mix the two texts or print later numbers in
    // hexadecimal.
    auto inner = [] {
        VLOG_INFO << "inner " << std::hex << 255;
        return 7;
    };
    VLOG_INFO << "outer " << inner() << " " << 3.5;
    // 255 must be decimal again and 1.0 / 3 must show the default six digits, even if the stream
    // object is reused.
    VLOG_INFO << "after " << 255 << " " << 1.0 / 3;
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("INFO: inner ff\n"), std::string::npos) << out;
    EXPECT_NE(out.find("INFO: outer 7 3.5\n"), std::string::npos) << out;
    EXPECT_NE(out.find("INFO: after 255 0.333333\n"), std::string::npos) << "formatting does not carry over: " << out;
}

TEST_F(LogTest, ReportingLevelFiltersBeforeFormatting) {
    struct Case { int reporting; int level; bool produced; };
    // A line passes when its level is not above the reporting level, and lower numbers are more
    // severe. So -1 silences even errors, while 7 lets DEBUG through.
    const Case cases[] = {{logINFO, logDEBUG, false}, {logINFO, logERROR, true}, {logINFO, logINFO, true},
                          {-1, logERROR, false},       {7, logDEBUG, true},      {logERROR, logWARNING, false}};
    for (const Case& c : cases) {
        test::LogCapture log(c.reporting);
        int evaluated = 0;
        // Counts how often the message argument is evaluated. For a filtered line it must stay at
        // 0, so callers must not rely on side effects inside a log statement.
        auto count = [&] { return ++evaluated; };
        ::testing::internal::CaptureStdout();
        VLOG(c.level) << "m" << count();
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(log.size(), c.produced ? 1u : 0u) << c.reporting << "/" << c.level;
        EXPECT_EQ(evaluated, c.produced ? 1 : 0);
    }
}

TEST_F(LogTest, FileModeWritesFileAndEchoesToStderrAsTheLevelsSay) {
    ConfigManager::getInstance()->setFileLogActive(true);
    ASSERT_TRUE(openLogFile());
    struct Case { int reporting; int level; bool echoed; };
    // At INFO the echo on standard error is for errors alone, a warning goes just to the file; at
    // DEBUG the less severe lines are echoed too.
    const Case cases[] = {{logINFO, logERROR, true}, {logINFO, logWARNING, false}, {logINFO, logINFO, false},
                          {logDEBUG, logINFO, true}, {logDEBUG, logWARNING, true}};
    std::string expectedFile;
    for (const Case& c : cases) {
        SetReportingLevel(c.reporting);
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        Log().Get(c.level) << "line " << c.level << c.reporting;
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        std::string err = ::testing::internal::GetCapturedStderr();
        std::string file = readFile(logFilePath());
        // The file grows from round to round, so skipping the length seen before leaves just the
        // new line. The echo is then compared with it byte for byte, timestamp included.
        std::string last = file.substr(expectedFile.size());
        expectedFile = file;
        EXPECT_NE(last.find("line " + std::to_string(c.level) + std::to_string(c.reporting) + "\n"),
                  std::string::npos);
        EXPECT_EQ(err, c.echoed ? last : "") << c.reporting << "/" << c.level;
    }
}

TEST_F(LogTest, FileModeBeforeOpenOrAfterCloseGoesToStderrBehindTheWarning) {
    ConfigManager::getInstance()->setFileLogActive(true);
    ASSERT_TRUE(openLogFile());
    // Opening and closing at once leaves an existing, empty file, so the last check can prove that
    // the late line did not reach it.
    closeLogFile();
    ::testing::internal::CaptureStderr();
    Log().Get(logINFO) << "lost";
    std::string err = ::testing::internal::GetCapturedStderr();
    const std::string prefix =
        "ERROR - tried to write to log file before it was open! The following won't be logged:\n";
    ASSERT_EQ(err.compare(0, prefix.size(), prefix), 0) << err;
    EXPECT_NE(err.find("] INFO: lost\n"), std::string::npos);
    EXPECT_EQ(readFile(logFilePath()), "");
}

TEST_F(LogTest, OpenEmptiesTheFileWithMode0640AndRefusesSymlinks) {
    {
        // The file exists before the logger opens it, usually with wider rights such as 0644. The
        // later check for 0640 therefore also covers a file the logger did not create.
        std::ofstream(logFilePath()) << "old content\n";
    }
    ASSERT_TRUE(openLogFile());
    EXPECT_EQ(readFile(logFilePath()), "");
    struct stat st {};
    ASSERT_EQ(::stat(logFilePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    closeLogFile();

    const std::string victim = dir.file("victim");
    std::ofstream(victim) << "keep me";
    const std::string link = dir.file("link.txt");
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    ::setenv("TARVEX_LOG_FILE", link.c_str(), 1);
    // The link must be refused before anything is truncated; otherwise the victim would already be
    // empty when the error is noticed.
    EXPECT_FALSE(openLogFile());
    EXPECT_FALSE(isLogFileOpen());
    EXPECT_EQ(readFile(victim), "keep me");
}

TEST_F(LogTest, ControlCharactersOfOutsideTextsAreEscapedSoNoLineIsForged) {
    struct Case { std::string text; std::string logged; };
    // The text with a NUL needs its length, 3, because a plain literal would end at the NUL. A tab
    // stays as it is, while CR and LF turn into a backslash and a letter, so one message remains
    // one line.
    const Case cases[] = {
        {"DB OK\r\n[2026-01-01 00:00:00.0000000 UTC] ERROR: forged",
         "DB OK\\r\\n[2026-01-01 00:00:00.0000000 UTC] ERROR: forged"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x1b[2J\x7f\tend", "\\x1b[2J\\x7f\\tend"},
        {"plain \xc3\xa9 text \\n", "plain \xc3\xa9 text \\n"},  // UTF-8 and backslashes stay
    };
    ConfigManager::getInstance()->setFileLogActive(true);
    ASSERT_TRUE(openLogFile());
    for (const Case& c : cases) VLOG_ERROR << "received: " << c.text;
    closeLogFile();
    std::istringstream in(readFile(logFilePath()));
    std::string line;
    for (const Case& c : cases) {
        ASSERT_TRUE(std::getline(in, line));
        // "] ERROR: " has 9 characters. The search takes the first match, which is the real header
        // and not the forged one inside the message.
        EXPECT_EQ(line.substr(line.find("] ERROR: ") + 9), "received: " + c.logged);
    }
    EXPECT_FALSE(std::getline(in, line)) << "one line per message";
}

TEST_F(LogTest, DefaultPathDropsTheDriveLetter) {
    ::unsetenv("TARVEX_LOG_FILE");
    // Asks just for the path and does not open it, so the test leaves a log in /tmp alone.
    EXPECT_EQ(logFilePath(), "/tmp/tarvex.txt");
}

TEST_F(LogTest, LinesFromManyThreadsNeverInterleave) {
    ConfigManager::getInstance()->setFileLogActive(true);
    ASSERT_TRUE(openLogFile());
    constexpr int kThreads = 8, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // A thread repeats one letter of its own, so a piece of another thread's line would be
            // visible inside the payload.
            std::string payload(100, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) VLOG_INFO << payload << ' ' << i;
        });
    for (auto& th : threads) th.join();
    closeLogFile();
    std::istringstream in(readFile(logFilePath()));
    // The back reference demands 99 more copies of the first letter. Together with the final count
    // of 8 * 500 = 4000 lines, this rules out both mixed and lost lines.
    const std::regex whole(R"(^\[[^\]]+ UTC\] INFO: ([a-h])\1{99} \d+$)");
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        ASSERT_TRUE(std::regex_match(line, whole)) << line;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace vexo
