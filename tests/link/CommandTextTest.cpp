// Composed texts of every sent word, byte for byte.
#include <gtest/gtest.h>

#include <functional>

#include "CommandTestFixture.h"
#include "core/PackedText.h"
#include "link/CommandWsAlarm.h"
#include "link/CommandWsAuth.h"
#include "link/CommandWsAuthErr.h"
#include "link/CommandWsAuthOk.h"
#include "link/CommandWsDBResp.h"
#include "link/CommandWsDebug.h"
#include "link/CommandWsDevStat.h"
#include "link/CommandWsEmerg.h"
#include "link/CommandWsGetConfig.h"
#include "link/CommandWsIdle.h"
#include "link/CommandWsMaintenanceInfo.h"
#include "link/CommandWsMaintenanceSetDataOK.h"
#include "link/CommandWsPing.h"
#include "link/CommandWsPong.h"
#include "link/CommandWsProd.h"
#include "link/CommandWsStart.h"
#include "link/CommandWsVPN.h"

namespace vexo {
namespace {

using test::kPackedEmpty;
using test::kT0;
using test::kT0Text;

class CommandTextTest : public test::CommandTest {};

// One text to compose. make builds the command inside the loop, so a failure or exception while
// composing is reported under the row's name.
struct Composed {
    std::string name;
    std::function<std::string()> make;
    std::string expected;
};

// Constructor arguments do not always reach the text. An empty AUTH field falls back to its
// default, so ("X", "", "Y") gives X;R;Y. The acceptance and ERR AUTH objects leave out their
// numbers, 900 and 2, when composed. MAN prints its value with six decimals, so 12 becomes
// 12.000000.
TEST_F(CommandTextTest, SentWordsComposeTheirTextsByteForByte) {
    const std::string T = kT0Text;
    // Free text is packed even when empty, so VPN and DEVSTAT end in this constant and not in an
    // empty field.
    const std::string P = kPackedEmpty;
    // An end time of 0 means still open: EMERG and IDLE then send 1 behind the word and an empty
    // end field, and 0 once closed. ALARM has its id in that place, so only the end field differs.
    // PROD sends a count below 1 as 1, and a start time of 0 gives no text at all. IDLE adds its
    // stop number only when positive: 3 is sent, 0 and -1 are not. An end of kT0 + 5250 ms reads
    // 22:13:25.250.
    const std::vector<Composed> cases = {
        {"AUTH defaults", [] { return CommandWsAuth("GW0001").getMessage(); },
         "AUTH GW0001;E;R;B;es;4.1.1;"},
        {"AUTH fields 2 and 4", [] { return CommandWsAuth("GW0001", "X", "", "Y").getMessage(); },
         "AUTH GW0001;X;R;Y;es;4.1.1;"},
        {"AUTH without serial", [] { return CommandWsAuth("").getMessage(); },
         "AUTH ;E;R;B;es;4.1.1;"},
        {"AUTH acceptance", [] { return CommandWsAuthOk(900).getMessage(); }, "AUTH GW0001;"},
        {"ERR AUTH", [] { return CommandWsAuthErr(2).getMessage(); }, "ERR AUTH;"},
        {"PING", [] { return CommandWsPing().getMessage(); }, "PING;"},
        {"PONG", [] { return CommandWsPong().getMessage(); }, "PONG " + T},
        {"PROD", [] { return CommandWsProd(kT0, kT0 + 5250, 1, 3, 2).getMessage(); },
         "PROD GW0001;" + T + ";20231114T221325.250;1;0;3;2"},
        {"PROD count 0", [] { return CommandWsProd(kT0, kT0 + 5, 0, 0, 0).getMessage(); },
         "PROD GW0001;" + T + ";20231114T221320.005;0;0;1;0"},
        {"PROD count -5", [] { return CommandWsProd(kT0, kT0, 255, -5, 9).getMessage(); },
         "PROD GW0001;" + T + ";" + T + ";255;0;1;9"},
        {"PROD start 0", [] { return CommandWsProd(0, kT0, 1, 3, 2).getMessage(); }, ""},
        {"EMERG open", [] { return CommandWsEmerg(kT0, 0).getMessage(); }, "EMERG 1;GW0001;" + T + ";;"},
        {"EMERG closed", [] { return CommandWsEmerg(kT0, kT0 + 5250).getMessage(); },
         "EMERG 0;GW0001;" + T + ";20231114T221325.250;"},
        {"IDLE stop 3", [] { return CommandWsIdle(kT0, kT0 + 1000, 3).getMessage(); },
         "IDLE 0;GW0001;" + T + ";20231114T221321.000;3;"},
        {"IDLE stop 0", [] { return CommandWsIdle(kT0, kT0 + 1000, 0).getMessage(); },
         "IDLE 0;GW0001;" + T + ";20231114T221321.000;"},
        {"IDLE stop -1 open", [] { return CommandWsIdle(kT0, 0, -1).getMessage(); },
         "IDLE 1;GW0001;" + T + ";;"},
        {"ALARM active", [] { return CommandWsAlarm("4", kT0, 0).getMessage(); }, "ALARM 4;GW0001;" + T + ";;"},
        {"ALARM ended", [] { return CommandWsAlarm("4", kT0, kT0 + 1).getMessage(); },
         "ALARM 4;GW0001;" + T + ";20231114T221320.001;"},
        {"MAN 12", [] { return CommandWsMaintenanceInfo("M1", 12).getMessage(); },
         "MAN GW0001;" + T + ";M1;12.000000"},
        {"MAN 0.5", [] { return CommandWsMaintenanceInfo("M1", 0.5).getMessage(); },
         "MAN GW0001;" + T + ";M1;0.500000"},
        {"SDMANOK", [] { return CommandWsMaintenanceSetDataOK("M1").getMessage(); },
         "SDMANOK GW0001;" + T + ";M1"},
        {"START memory queue", [] { return CommandWsStart("").getMessage(); }, "START GW0001;" + T + ";"},
        {"START sqlite queue", [] { return CommandWsStart("20231114T231319.999").getMessage(); },
         "START GW0001;" + T + ";20231114T231319.999"},
        {"VPN", [] { return CommandWsVPN("").getMessage(); }, "VPN GW0001;" + T + ";" + P},
        {"DEVSTAT", [] { return CommandWsDevStat("007", false, "").getMessage(); },
         "DEVSTAT GW0001;007;" + T + ";0;" + P},
        {"DEVSTAT connected", [] { return CommandWsDevStat("007", true, "up").getMessage(); },
         "DEVSTAT GW0001;007;" + T + ";1;" + packString("up")},
        {"DEBUG", [] { return CommandWsDebug("Q001", "Check QUEUE configuration").getMessage(); },
         "DEBUG GW0001;Q001;" + T + ";" + packString("Check QUEUE configuration")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The comparison is exact, so trailing semicolons count: PING ends with one and PONG with
        // its time.
        EXPECT_EQ(c.make(), c.expected);
    }
}

// These ids come from the constructors, with no text parsed, and must agree with those
// ParseCommand gives for the same words, such as AUTH, PROD and DEVSTAT.
TEST_F(CommandTextTest, IdsOfTheSentClasses) {
    EXPECT_EQ(CommandWsAuth("GW0001").getCommandId(), CommandWsId::AUTH);
    EXPECT_EQ(CommandWsPong().getCommandId(), CommandWsId::PONG);
    EXPECT_EQ(CommandWsProd(kT0, kT0, 0, 1, 0).getCommandId(), CommandWsId::PROD);
    EXPECT_EQ(CommandWsEmerg(kT0, 0).getCommandId(), CommandWsId::EMERG);
    EXPECT_EQ(CommandWsIdle(kT0, 0, 0).getCommandId(), CommandWsId::IDLE);
    EXPECT_EQ(CommandWsAlarm("a", kT0, 0).getCommandId(), CommandWsId::ALARM);
    EXPECT_EQ(CommandWsDevStat("1", true, "").getCommandId(), CommandWsId::DEVSTAT);
    EXPECT_EQ(CommandWsDebug("1", "").getCommandId(), CommandWsId::DEBUG);
    EXPECT_EQ(CommandWsVPN("").getCommandId(), CommandWsId::VPN);
    EXPECT_EQ(CommandWsMaintenanceInfo("a", 1).getCommandId(), CommandWsId::MAN);
    EXPECT_EQ(CommandWsMaintenanceSetDataOK("a").getCommandId(), CommandWsId::SDMANOK);
    EXPECT_EQ(CommandWsStart("").getCommandId(), CommandWsId::START);
    // The number passed picks the word: 0 gives DB OK, and 5 stands for a failure and gives DB
    // ERR.
    CommandWsDBResp ok(0), err(5);
    EXPECT_EQ(ok.getCommandId(), CommandWsId::DB_OK);
    EXPECT_EQ(ok.getArguments(), std::vector<std::string>{"DB OK"});
    EXPECT_EQ(err.getCommandId(), CommandWsId::DB_ERR);
    // Built locally, the error has its word alone; the default text "Unknown error!" is added when
    // DB ERR is received.
    EXPECT_EQ(err.getArguments(), std::vector<std::string>{"DB ERR"});
}

TEST_F(CommandTextTest, TimesAreUtcWithThreeMillisecondDigitsInAnyZone) {
    const char* previous = getenv("TZ");
    // The text is copied, since setenv may change or invalidate the string that getenv returned.
    const std::string saved = previous ? previous : "";
    // New York is five hours behind UTC on this date, so a text composed in local time would show
    // 17:13:20.
    setenv("TZ", "America/New_York", 1);
    // Makes the C library read TZ again; the same call is needed after the variable is put back.
    tzset();
    // Five milliseconds must be padded to 005; unpadded, the text would read as half a second.
    now_ = kT0 + 5;
    EXPECT_EQ(CommandWsPong().getMessage(), "PONG 20231114T221320.005");
    // Reached even when the comparison above fails, because EXPECT does not leave the test; the
    // zone applies to the whole process.
    setenv("TZ", saved.c_str(), 1);
    tzset();
}

TEST_F(CommandTextTest, LongDebugTextIsPackedInLinesOf72) {
    std::string text;
    // Gives 0,919,838,757 and so on, 400 different numbers, so that the text stays long after
    // compression and needs more than one line.
    for (int i = 0; i < 400; ++i) text += std::to_string(i * 7919 % 1000) + ",";
    const std::string msg = CommandWsDebug("002", text).getMessage();
    const std::string head = "DEBUG GW0001;002;" + kT0Text + ";";
    ASSERT_EQ(msg.rfind(head, 0), 0u);
    const std::string packed = msg.substr(head.size());
    EXPECT_EQ(packed, packString(text));
    // The packed form has no semicolon, so free text may contain the separator without splitting
    // the field.
    EXPECT_EQ(packed.find(';'), std::string::npos);
    // The prefix stands in front of the first base64 line, which pushes the first line feed beyond
    // position 72.
    EXPECT_GT(packed.find('\n'), 72u);
    // The last line is closed by a line feed as well, however short it is.
    EXPECT_EQ(packed.back(), '\n');
    EXPECT_EQ(decompressString(base64Decode(packed.substr(8))), text);
}

TEST_F(CommandTextTest, TwoStatusMessagesASecondApartDifferOnlyInTheTime) {
    std::string a = CommandWsDevStat("007", true, "x").getMessage();
    // The first text was composed before this step and keeps its old time; the clock is read when
    // a command is composed.
    now_ += 1000;
    std::string b = CommandWsDevStat("007", true, "x").getMessage();
    // Must come before the comparison below, because replace() changes both strings in place.
    EXPECT_NE(a, b);
    // Swaps each time stamp for the same letter, so anything else that differs shows up. If a
    // stamp were missing, find() would return npos and replace() would throw.
    EXPECT_EQ(a.replace(a.find(kT0Text), kT0Text.size(), "T"),
              b.replace(b.find("20231114T221321.000"), kT0Text.size(), "T"));
}

TEST_F(CommandTextTest, ConfigAnswerMasksPasswordsAndKeepsTheRest) {
    const std::string xml =
        "<?xml version=\"1.0\"?>\n<settings>\n"
        "\t<network adapter=\"wlan0\"><config type=\"WIFIPASSWORD\">s3cret</config>"
        "<config type=\"WIFISSID\">plant</config></network>\n"
        "\t<configuration><config type=\"VPN_ADMIN_PASSWORD\">adm;in</config>"
        "<config type='MODEM_PIN'>1234</config><config type=\"LOG_LEVEL\">3</config>"
        "<config type=\"WIFIPASSWORD\"></config></configuration>\n</settings>\n";
    // Covers both quote styles around the type, a value containing a semicolon, and secrets in the
    // network section as well as in the general one.
    const std::string masked = CommandWsGetConfig::maskSecrets(xml);
    // The mask has four characters whatever the length of the value, so s3cret and 1234 look
    // alike. An empty password stays empty, which still shows that none is set. Tabs, line feeds
    // and entries such as WIFISSID and LOG_LEVEL come through unchanged.
    EXPECT_EQ(masked,
              "<?xml version=\"1.0\"?>\n<settings>\n"
              "\t<network adapter=\"wlan0\"><config type=\"WIFIPASSWORD\">****</config>"
              "<config type=\"WIFISSID\">plant</config></network>\n"
              "\t<configuration><config type=\"VPN_ADMIN_PASSWORD\">****</config>"
              "<config type='MODEM_PIN'>****</config><config type=\"LOG_LEVEL\">3</config>"
              "<config type=\"WIFIPASSWORD\"></config></configuration>\n</settings>\n");
    // The settings reader takes a CDATA section, or the text behind a comment, as the
    // value: those are secrets too. A self-closing entry has no value to hide.
    EXPECT_EQ(CommandWsGetConfig::maskSecrets(
                  "<config type=\"WIFIPASSWORD\"><![CDATA[p<ss&w]]></config>"
                  "<config type=\"VPN_ADMIN_PASSWORD\"><!-- set 2026 -->adm</config>"
                  "<config type=\"PASSWORD\"/><config type=\"IP\">10.0.0.1</config>"),
              "<config type=\"WIFIPASSWORD\">****</config>"
              "<config type=\"VPN_ADMIN_PASSWORD\">****</config>"
              "<config type=\"PASSWORD\"/><config type=\"IP\">10.0.0.1</config>");
}

}  // namespace
}  // namespace vexo
