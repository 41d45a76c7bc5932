/*
 * Checks how configuration keys given as text become typed settings, how mode 1 falls back with
 * time, and that fields can be read while another thread writes them. Values go in through
 * applyConfigKey or a setter and come back through the getters, while LogCapture shows which
 * inputs are refused aloud and which pass in silence. The tests build their own ConfigManager
 * objects, so they start from the defaults; the logger's level belongs to the whole process and is
 * put back by the test that changes it. The fall-back tests install their own clock, so ten
 * minutes pass without waiting.
 */
#include "core/ConfigManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/Log.h"
#include "support/LogCapture.h"

namespace vexo {
namespace {

TEST(ConfigManager, DefaultsOfEveryField) {
    ConfigManager c;
    EXPECT_EQ(c.getSerialNumber(), "");
    EXPECT_EQ(c.getLoopSleep(), 100);
    EXPECT_EQ(c.getInitSleep(), 100);
    EXPECT_EQ(c.getMaxQueue(), 500);
    EXPECT_EQ(c.getStateTimeoutSeconds(), 900);
    EXPECT_FALSE(c.isFileLogActive());
    EXPECT_EQ(c.getMinSecToSend(), 1);
    EXPECT_EQ(c.getWifiConnectSleep(), 0);
    EXPECT_EQ(c.getMinMillisecondsEmergency(), 100);
    EXPECT_EQ(c.getMinMillisecondsCycle(), 500);
    EXPECT_EQ(c.getCycleFuncType(), 0);
    EXPECT_TRUE(c.isProductionActive());
    EXPECT_FALSE(c.isSystemDatablockActive());
    EXPECT_EQ(c.getSystemDatablockSecondsToSend(), 0);
    EXPECT_EQ(c.getAlarmsCount(), 0);
    EXPECT_EQ(c.getTimersCount(), 0);
    EXPECT_EQ(c.getBoardStartOffsetMillis(), 500);
    EXPECT_EQ(c.getBoardEndOffsetMillis(), 500);
    EXPECT_EQ(c.getInputOffsetMillis(), 100);
    EXPECT_EQ(c.getMode(), 0);
    EXPECT_EQ(c.getModemApn(), "");
    EXPECT_EQ(c.getModemPin(), "");
    EXPECT_EQ(c.getModemInitSleep(), 0);
    EXPECT_FALSE(c.isSidePositionActive());
    EXPECT_EQ(c.getVpnAdminPassword(), "");
    // The joined text is empty only if each of the three parts is empty, so one check covers them
    // all.
    EXPECT_EQ(c.getSpareText1() + c.getSpareText2() + c.getSpareText3(), "");
}

// Each row is applied to a new ConfigManager, so a refused value shows up as the untouched
// default. applyConfigKey returns true for refused text as well: its result says that the key is
// known, not that the value was taken.
TEST(ConfigManager, KeysAreConvertedAsTheKeyTableSays) {
    // The read function turns a field into text, so int, bool and string getters fit into one
    // table. A null errorLine demands that nothing at all is logged; otherwise that line must
    // appear at ERROR level.
    struct Case { const char* key; const char* text; std::function<std::string(ConfigManager&)> read;
                  const char* expected; const char* errorLine; };
    // Wraps a pointer to an int getter. The returned function holds the pointer by value, so it
    // stays usable in the table after this call has ended.
    auto i = [](int (ConfigManager::*g)() const) {
        return [g](ConfigManager& c) { return std::to_string((c.*g)()); };
    };
    // Does the same for flags, spelled out as true or false to match the expected column.
    auto b = [](bool (ConfigManager::*g)() const) {
        return [g](ConfigManager& c) { return std::string((c.*g)() ? "true" : "false"); };
    };
    // A bounded number keeps its old value when the text is empty, no number or out of range; the
    // bounds themselves are allowed, so LOOP_SLEEP takes 60000 but stays 100 for 60001. Anything
    // behind leading digits is dropped: 250ms gives 250. Flags differ: only 1 gives true, and text
    // that is no number logs a conversion error and gives false, even for PRODUCTION_ACTIVE, whose
    // default is true. Text keys keep their surrounding spaces.
    const Case cases[] = {
        // A LOOP_SLEEP that is no number, negative or too long is refused: it used to
        // become 0, and the main loop then took a whole core.
        {"LOOP_SLEEP", "abc", i(&ConfigManager::getLoopSleep), "100",
         "LOOP_SLEEP abc refused (allowed 0 to 60000); it stays 100"},
        {"LOOP_SLEEP", "", i(&ConfigManager::getLoopSleep), "100",
         "LOOP_SLEEP  refused (allowed 0 to 60000); it stays 100"},
        {"LOOP_SLEEP", "-5", i(&ConfigManager::getLoopSleep), "100",
         "LOOP_SLEEP -5 refused (allowed 0 to 60000); it stays 100"},
        {"LOOP_SLEEP", "99999999999", i(&ConfigManager::getLoopSleep), "100",
         "LOOP_SLEEP 99999999999 refused (allowed 0 to 60000); it stays 100"},
        {"LOOP_SLEEP", "99999999999999999999999", i(&ConfigManager::getLoopSleep), "100",
         "LOOP_SLEEP 99999999999999999999999 refused (allowed 0 to 60000); it stays 100"},
        {"LOOP_SLEEP", "60001", i(&ConfigManager::getLoopSleep), "100",
         "LOOP_SLEEP 60001 refused (allowed 0 to 60000); it stays 100"},
        {"LOOP_SLEEP", "250ms", i(&ConfigManager::getLoopSleep), "250", nullptr},
        {"LOOP_SLEEP", "0", i(&ConfigManager::getLoopSleep), "0", nullptr},
        {"LOOP_SLEEP", "60000", i(&ConfigManager::getLoopSleep), "60000", nullptr},
        {"INIT_SLEEP", "7", i(&ConfigManager::getInitSleep), "7", nullptr},
        {"MAX_QUEUE", "12", i(&ConfigManager::getMaxQueue), "12", nullptr},
        {"MAX_QUEUE", "100000", i(&ConfigManager::getMaxQueue), "100000", nullptr},
        {"MAX_QUEUE", "0", i(&ConfigManager::getMaxQueue), "500",
         "MAX_QUEUE 0 refused (allowed 1 to 100000); it stays 500"},
        {"MAX_QUEUE", "-1", i(&ConfigManager::getMaxQueue), "500",
         "MAX_QUEUE -1 refused (allowed 1 to 100000); it stays 500"},
        {"MAX_QUEUE", "100001", i(&ConfigManager::getMaxQueue), "500",
         "MAX_QUEUE 100001 refused (allowed 1 to 100000); it stays 500"},
        {"MIN_SEC_TO_SEND", "5", i(&ConfigManager::getMinSecToSend), "5", nullptr},
        {"WIFI_CONNECT_SLEEP", "3000", i(&ConfigManager::getWifiConnectSleep), "3000", nullptr},
        {"MIN_MILLISECONDS_EMERGENCY", "9", i(&ConfigManager::getMinMillisecondsEmergency), "9", nullptr},
        {"MIN_MILLISECONDS_CYCLE", "8", i(&ConfigManager::getMinMillisecondsCycle), "8", nullptr},
        {"CYCLE_FUNC_TYPE", "2", i(&ConfigManager::getCycleFuncType), "2", nullptr},
        {"SYSTEM_DATABLOCK_SECONDS_TO_SEND", "60", i(&ConfigManager::getSystemDatablockSecondsToSend), "60", nullptr},
        {"ALARMS_COUNT", "4", i(&ConfigManager::getAlarmsCount), "4", nullptr},
        {"ALARMS_COUNT", "10000", i(&ConfigManager::getAlarmsCount), "10000", nullptr},
        {"ALARMS_COUNT", "2000000000", i(&ConfigManager::getAlarmsCount), "0",
         "ALARMS_COUNT 2000000000 refused (allowed 0 to 10000); it stays 0"},
        {"TIMERS_COUNT", "3", i(&ConfigManager::getTimersCount), "3", nullptr},
        {"TIMERS_COUNT", "100000000", i(&ConfigManager::getTimersCount), "0",
         "TIMERS_COUNT 100000000 refused (allowed 0 to 1000); it stays 0"},
        {"TIMERS_COUNT", "-1", i(&ConfigManager::getTimersCount), "0",
         "TIMERS_COUNT -1 refused (allowed 0 to 1000); it stays 0"},
        {"VEXOBOARD_START_OFFSET_MILLIS", "1", i(&ConfigManager::getBoardStartOffsetMillis), "1", nullptr},
        {"VEXOBOARD_END_OFFSET_MILLIS", "2", i(&ConfigManager::getBoardEndOffsetMillis), "2", nullptr},
        {"INPUT_OFFSET_MILLIS", "3", i(&ConfigManager::getInputOffsetMillis), "3", nullptr},
        {"MODEM_INIT_SLEEP", "40", i(&ConfigManager::getModemInitSleep), "40", nullptr},
        {"PRODUCTION_ACTIVE", "0", b(&ConfigManager::isProductionActive), "false", nullptr},
        {"PRODUCTION_ACTIVE", "1", b(&ConfigManager::isProductionActive), "true", nullptr},
        {"PRODUCTION_ACTIVE", "2", b(&ConfigManager::isProductionActive), "false", nullptr},
        {"PRODUCTION_ACTIVE", "true", b(&ConfigManager::isProductionActive), "false",
         "invalid stoi argument value true invalid_argument on PRODUCTION_ACTIVE"},
        {"FILE_LOG_ACTIVE", "1", b(&ConfigManager::isFileLogActive), "true", nullptr},
        {"SYSTEM_DATABLOCK_ACTIVE", "1", b(&ConfigManager::isSystemDatablockActive), "true", nullptr},
        {"SIDE_POSITION_ACTIVE", "-1", b(&ConfigManager::isSidePositionActive), "false", nullptr},
        {"MODEM_APN", " internet ", [](ConfigManager& c) { return c.getModemApn(); }, " internet ", nullptr},
        {"MODEM_PIN", "1234", [](ConfigManager& c) { return c.getModemPin(); }, "1234", nullptr},
        {"VPN_ADMIN_PASSWORD", "s3cret", [](ConfigManager& c) { return c.getVpnAdminPassword(); }, "s3cret",
         nullptr},
    };
    for (const Case& c : cases) {
        ConfigManager cm;
        test::LogCapture log;
        EXPECT_TRUE(cm.applyConfigKey(c.key, c.text)) << c.key;
        EXPECT_EQ(c.read(cm), c.expected) << c.key << "=" << c.text;
        if (c.errorLine) EXPECT_TRUE(log.has(logERROR, c.errorLine)) << c.key << "=" << c.text;
        else EXPECT_EQ(log.size(), 0u) << c.key << "=" << c.text;
    }
}

// A count beyond its bound must stop the load before anything is built; a refused
// LOOP_SLEEP or MAX_QUEUE only keeps its value.
TEST(ConfigManager, OnlyCountsBeyondTheirBoundsRefuseTheLoad) {
    struct Case { const char* key; const char* text; bool loads; };
    // Text that is no number counts as beyond the bound too, as the x for TIMERS_COUNT shows,
    // while 1000 is the last count of timers that loads.
    const Case cases[] = {{"ALARMS_COUNT", "10001", false}, {"TIMERS_COUNT", "x", false},
                          {"ALARMS_COUNT", "2000000000", false}, {"TIMERS_COUNT", "1000", true},
                          {"LOOP_SLEEP", "-1", true},        {"MAX_QUEUE", "0", true},
                          {"INIT_SLEEP", "5", true}};
    for (const Case& c : cases) {
        test::LogCapture log;
        EXPECT_EQ(ConfigManager::checkLoadBound(c.key, c.text), c.loads) << c.key << "=" << c.text;
        // A refusal logs exactly one line. The bad LOOP_SLEEP and MAX_QUEUE rows must log nothing
        // here, since their refusal is reported when applyConfigKey handles the key, and a second
        // line would double it.
        EXPECT_EQ(log.size(), c.loads ? 0u : 1u);
        if (!c.loads) {
            EXPECT_TRUE(log.contains(std::string(c.key) + " " + c.text + " refused"));
        }
    }
}

// The false result is how a caller learns that a key was not handled here. Key names are matched
// with their case, so loop_sleep leaves the value at 100.
TEST(ConfigManager, UnknownAndLowerCaseKeysAreIgnoredSilently) {
    ConfigManager cm;
    test::LogCapture log;
    EXPECT_FALSE(cm.applyConfigKey("loop_sleep", "5"));
    EXPECT_FALSE(cm.applyConfigKey("SERIAL_NUMBER", "x"));  // decrypted by the settings reader
    EXPECT_FALSE(cm.applyConfigKey("WHATEVER", "5"));
    EXPECT_EQ(cm.getLoopSleep(), 100);
    EXPECT_EQ(log.size(), 0u);
}

TEST(ConfigManager, LogLevelGoesStraightToTheLogger) {
    // The level is shared by the whole process, so it is saved here and restored at the end;
    // otherwise later tests would log at the last level tried, 0.
    const int before = ReportingLevel();
    ConfigManager cm;
    // The values -1 and 7 must come back as they are: LOG_LEVEL is passed on without being clamped
    // or refused.
    for (int level : {3, -1, 7, 0}) {
        cm.applyConfigKey("LOG_LEVEL", std::to_string(level));
        EXPECT_EQ(ReportingLevel(), level);
    }
    SetReportingLevel(before);
}

// 100-ns ticks of a wall-clock time of 2023-11-14 (a day starting at a whole minute).
constexpr std::int64_t kDay = 1699920000LL * 10000000LL;
// Converts a time of that day to ticks: 12:10:00 is 43800 seconds after midnight, so 438000000000
// ticks after kDay. The LL factors keep the arithmetic in 64 bits, which such values need.
constexpr std::int64_t ticksAt(int h, int m, int s) {
    return kDay + ((h * 60LL + m) * 60LL + s) * 10000000LL;
}

// The ten minutes count from the start of the minute in which the mode was set. Set at 12:00:30,
// mode 1 still holds at 12:09:59 and is gone at 12:10:00, after only nine and a half minutes.
TEST(ConfigManager, ModeOneFallsBackAfterTenWholeMinutesFromItsMinute) {
    ConfigManager cm;
    std::int64_t now = ticksAt(12, 0, 30);
    // The clock reads the local variable by reference, so assigning to now moves the time. The
    // variable must therefore outlive the use of cm.
    cm.setClock([&] { return now; });
    cm.setMode(1);
    struct Step { int h, m, s; int mode; };
    // The steps run forward in time on one object, so the last one also shows that the mode stays
    // 0 once it has fallen back.
    for (Step st : {Step{12, 0, 31, 1}, Step{12, 9, 59, 1}, Step{12, 10, 0, 0}, Step{12, 30, 0, 0}}) {
        now = ticksAt(st.h, st.m, st.s);
        EXPECT_EQ(cm.getMode(), st.mode) << st.h << ":" << st.m << ":" << st.s;
    }
}

TEST(ConfigManager, OtherModesKeepTheStampAndZeroClearsIt) {
    ConfigManager cm;
    std::int64_t now = ticksAt(12, 0, 0);
    cm.setClock([&] { return now; });
    cm.setMode(1);
    now = ticksAt(12, 5, 0);
    cm.setMode(2);  // keeps the 12:00 stamp
    now = ticksAt(12, 6, 0);
    cm.setMode(1);  // new stamp 12:06
    // This is past 12:10, when a stamp of 12:00 would have ended mode 1. Reading 1 here proves
    // that setting the mode again at 12:06 started a new ten minutes, which end at 12:16:00.
    now = ticksAt(12, 15, 59);
    EXPECT_EQ(cm.getMode(), 1);
    now = ticksAt(12, 16, 0);
    EXPECT_EQ(cm.getMode(), 0);

    // Mode 3 is set at 12:16 and read more than ten hours later, far beyond the limit that ends
    // mode 1.
    cm.setMode(3);
    now = ticksAt(23, 0, 0);
    EXPECT_EQ(cm.getMode(), 3);  // only mode 1 falls back
}

TEST(ConfigManager, ConcurrentReadersSeeOneFallBack) {
    ConfigManager cm;
    // The readers call the clock from eight threads, so the time it returns is atomic.
    std::atomic<std::int64_t> now{ticksAt(8, 0, 0)};
    cm.setClock([&] { return now.load(); });
    cm.setMode(1);
    // The time is moved before a reader starts, so the limit has already passed for all 8000
    // reads. The first getMode calls compete to perform the fall-back, and not one of them may
    // still return 1.
    now = ticksAt(8, 10, 0);
    std::vector<std::thread> readers;
    std::atomic<int> ones{0};
    for (int t = 0; t < 8; ++t)
        readers.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                if (cm.getMode() == 1) ++ones;
        });
    for (auto& r : readers) r.join();
    EXPECT_EQ(ones.load(), 0);
    EXPECT_EQ(cm.getMode(), 0);
}

// After start-up the server-link thread writes the state time-out (AUTH), the mode
// (SETMODE) and every key of a received configuration while the main loop, device,
// production and expression threads read them. Run under ThreadSanitizer too.
TEST(ConfigManager, FieldsWrittenByTheServerLinkAreSafeToReadMeanwhile) {
    // No clock is installed here, so the mode runs on the default one.
    ConfigManager cm;
    const char* keys[] = {"LOOP_SLEEP", "INIT_SLEEP", "WIFI_CONNECT_SLEEP", "MIN_SEC_TO_SEND",
                          "MIN_MILLISECONDS_EMERGENCY", "MIN_MILLISECONDS_CYCLE", "CYCLE_FUNC_TYPE",
                          "MAX_QUEUE", "FILE_LOG_ACTIVE", "PRODUCTION_ACTIVE",
                          "SYSTEM_DATABLOCK_ACTIVE", "SYSTEM_DATABLOCK_SECONDS_TO_SEND",
                          "ALARMS_COUNT", "TIMERS_COUNT", "VEXOBOARD_START_OFFSET_MILLIS",
                          "VEXOBOARD_END_OFFSET_MILLIS", "INPUT_OFFSET_MILLIS", "MODEM_APN",
                          "MODEM_PIN", "MODEM_INIT_SLEEP", "SIDE_POSITION_ACTIVE",
                          "VPN_ADMIN_PASSWORD"};
    std::atomic<bool> done{false};
    std::thread link([&] {
        for (int i = 1; i <= 300; ++i) {
            cm.setStateTimeoutSeconds(i);
            // The mode cycles through 1, 2, 3 and 0, so the readers also meet mode 1, whose getter
            // has to look at the time stamp.
            cm.setMode(i % 4);
            cm.setSerialNumber("GW" + std::to_string(i));
            // Odd rounds write 1 and even rounds 0, so the fields keep changing under the readers.
            // MAX_QUEUE refuses 0, so for that key the even rounds take the refusal path and the
            // value stays 1.
            for (const char* key : keys) cm.applyConfigKey(key, i % 2 ? "1" : "0");
        }
        // Set after the last write, this ends the readers' loops; without it, joining them would
        // wait forever.
        done = true;
    });
    std::vector<std::thread> readers;
    std::atomic<long> sum{0};
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            while (!done) {
                // Calls the getters of the fields the link thread writes, so that a missing lock
                // or atomic can show up as a data race.
                long s = cm.getStateTimeoutSeconds() + cm.getMode() + cm.getLoopSleep() +
                         cm.getInitSleep() + cm.getMaxQueue() + cm.isFileLogActive() +
                         cm.getMinSecToSend() + cm.getWifiConnectSleep() +
                         cm.getMinMillisecondsEmergency() + cm.getMinMillisecondsCycle() +
                         cm.getCycleFuncType() + cm.isProductionActive() +
                         cm.isSystemDatablockActive() + cm.getSystemDatablockSecondsToSend() +
                         cm.getAlarmsCount() + cm.getTimersCount() +
                         cm.getBoardStartOffsetMillis() + cm.getBoardEndOffsetMillis() +
                         cm.getInputOffsetMillis() + cm.getModemInitSleep() +
                         cm.isSidePositionActive();
                s += static_cast<long>(cm.getSerialNumber().size() + cm.getModemApn().size() +
                                       cm.getModemPin().size() + cm.getVpnAdminPassword().size());
                // The total is not checked, as its value depends on how the threads interleave; it
                // only gives the values read a use.
                sum += s;
            }
        });
    link.join();
    for (auto& r : readers) r.join();
    // The last round is 300, an even one, so LOOP_SLEEP ends at 0 and the serial number at GW300.
    // Both are fixed because a single thread does the writing and has been joined.
    EXPECT_EQ(cm.getStateTimeoutSeconds(), 300);
    EXPECT_EQ(cm.getLoopSleep(), 0);
    EXPECT_EQ(cm.getSerialNumber(), "GW300");
}

}  // namespace
}  // namespace vexo
