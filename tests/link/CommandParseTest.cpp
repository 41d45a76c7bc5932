// Received texts -> command class, id, fields.
#include <gtest/gtest.h>

#include <functional>
#include <typeinfo>

#include "CommandTestFixture.h"
#include "core/PackedText.h"
#include "link/CommandWsAuth.h"
#include "link/CommandWsAuthErr.h"
#include "link/CommandWsAuthOk.h"
#include "link/CommandWsCommand.h"
#include "link/CommandWsDBResp.h"
#include "link/CommandWsDevStat.h"
#include "link/CommandWsEmergResp.h"
#include "link/CommandWsIdleErr.h"
#include "link/CommandWsIdleOk.h"
#include "link/CommandWsNewVersion.h"
#include "link/CommandWsNfc.h"
#include "link/CommandWsPing.h"
#include "link/CommandWsPongErr.h"
#include "link/CommandWsProd.h"
#include "link/CommandWsProdResp.h"
#include "link/CommandWsSetConfig.h"
#include "link/CommandWsSetMode.h"
#include "link/CommandWsStartErr.h"
#include "link/CommandWsStartOk.h"
#include "link/CommandWsTable.h"
#include "link/CommandWsTest.h"
#include "link/CommandWsWriteDB.h"
#include "link/WSDevice.h"
#include "support/LogCapture.h"

namespace vexo {
namespace {

using test::CommandTest;
using test::LogCapture;

// The two ways a text can fail: its word is known but its fields are refused, or no class takes
// the word. The tests compare these lines literally, so rewording the log breaks them.
constexpr const char* kParseDataError = "ERRORS, ERROR IN ParseCommand EXECUTING ParseData IN commandwsbase";
constexpr const char* kNotFound = "ERRORS, COMMAND NOT FOUND IN ParseCommand IN commandwsbase";

class ParseCommandTest : public CommandTest {};

// One received text with what ParseCommand must make of it. A refused text still gives an object
// of its class, so type and id are checked separately: the class says which word came in, the id
// whether the link may act on it.
struct Received {
    std::string text;
    const std::type_info* type;  // nullptr: no command
    std::int32_t id;
    // Counts the non-empty fields behind the word, including those of a refused text: NEW_VERSION
    // with just a serial number has 1.
    int paramCount;
    bool parseError;  // the ParseData ERROR line is logged
    // Optional look at the parsed fields, run last. Rows without it leave it empty, and the loop
    // tests for that before calling.
    std::function<void(CommandWsBase&)> check = nullptr;
};

TEST_F(ParseCommandTest, ReceivedTextsGiveTheirClassIdAndFields) {
    using namespace CommandWsId;
    // The serial number is part of the acceptance word, so AUTH GW0001 with a space is
    // CommandWsAuthOk while AUTH; is CommandWsAuth. Numbers are read from their leading digits: "
    // 42abc" gives 42. Refused fields normally turn the id into NONE, but CONFIG_S keeps its id
    // and reports the failure through isValid(), and ERR AUTH;x is accepted with error code 0.
    const std::vector<Received> cases = {
        {"AUTH GW0001;900", &typeid(CommandWsAuthOk), AUTH_OK, 1, false,
         [](CommandWsBase& c) { EXPECT_EQ(dynamic_cast<CommandWsAuthOk&>(c).getValue(), 900); }},
        {"AUTH GW0001; 42abc", &typeid(CommandWsAuthOk), AUTH_OK, 1, false,
         [](CommandWsBase& c) { EXPECT_EQ(dynamic_cast<CommandWsAuthOk&>(c).getValue(), 42); }},
        // Acceptance without its seconds field: refused, no id for the link to act on.
        {"AUTH GW0001", &typeid(CommandWsAuthOk), NONE, 0, true},
        {"ERR AUTH;2", &typeid(CommandWsAuthErr), AUTH_ERR, 1, false,
         [](CommandWsBase& c) { EXPECT_EQ(dynamic_cast<CommandWsAuthErr&>(c).getErrorCode(), 2); }},
        {"ERR AUTH;x", &typeid(CommandWsAuthErr), AUTH_ERR, 1, false,
         [](CommandWsBase& c) { EXPECT_EQ(dynamic_cast<CommandWsAuthErr&>(c).getErrorCode(), 0); }},
        {"ERR AUTH", &typeid(CommandWsAuthErr), NONE, 0, true},
        {" PING ;", &typeid(CommandWsPing), PING, 0, false},
        {"ERR PONG", &typeid(CommandWsPongErr), PONG_ERR, 0, false},
        {"PROD OK", &typeid(CommandWsProdResp), PROD_OK, 0, false,
         [](CommandWsBase& c) { EXPECT_TRUE(dynamic_cast<CommandWsProdResp&>(c).isOk()); }},
        {"PROD ERR;x", &typeid(CommandWsProdResp), PROD_ERR, 1, false,
         [](CommandWsBase& c) { EXPECT_FALSE(dynamic_cast<CommandWsProdResp&>(c).isOk()); }},
        {"EMERG OK", &typeid(CommandWsEmergResp), EMERG_OK, 0, false},
        {"EMERG ERR", &typeid(CommandWsEmergResp), EMERG_ERR, 0, false},
        {"DB OK", &typeid(CommandWsDBResp), DB_OK, 0, false},
        {"DB ERR", &typeid(CommandWsDBResp), DB_ERR, 0, false,
         [](CommandWsBase& c) {
             // The default error text joins the arguments but not the count: getParamCount() is 0
             // here although there are two arguments, the word itself being the first.
             EXPECT_EQ(c.getArguments(), (std::vector<std::string>{"DB ERR", "Unknown error!"}));
         }},
        {"IDLE OK;a;b", &typeid(CommandWsIdleOk), IDLE_OK, 2, false},
        {"IDLE ERR", &typeid(CommandWsIdleErr), IDLE_ERR, 0, false},
        {"START OK", &typeid(CommandWsStartOk), START_OK, 0, false},
        {"START ERR", &typeid(CommandWsStartErr), START_ERR, 0, false},
        {"CMD OK", &typeid(CommandWsCommand), CMD_OK, 0, false},
        {"CMD ERR", &typeid(CommandWsCommand), CMD_ERR, 0, false},
        {"TEST", &typeid(CommandWsTest), TEST, 0, false},
        {"TEST;1;2", &typeid(CommandWsTest), TEST, 2, false},
        {"DEVSTAT", &typeid(CommandWsDevStat), DEVSTAT, 0, false},
        {"PROD", &typeid(CommandWsProd), PROD, 0, false},
        {"NFC;tag 1", &typeid(CommandWsNfc), NFC, 1, false,
         [](CommandWsBase& c) { EXPECT_EQ(dynamic_cast<CommandWsNfc&>(c).getText(), "tag 1"); }},
        {"NFC", &typeid(CommandWsNfc), NONE, 0, true},
        {"AUTH;GW9;X", &typeid(CommandWsAuth), AUTH, 2, false,
         [](CommandWsBase& c) {
             // A reference cast throws std::bad_cast on the wrong class, so a mismatch ends the
             // test here and no null pointer is used.
             auto& a = dynamic_cast<CommandWsAuth&>(c);
             EXPECT_EQ(a.getSerialNumber(), "GW9");
             EXPECT_EQ(a.getField(2), "X");
             EXPECT_EQ(a.getField(3), "");  // not received: stays empty, nothing read past
         }},
        {"NEW_VERSION;GW0001;2.0", &typeid(CommandWsNewVersion), NEW_VERSION, 2, false,
         [](CommandWsBase& c) {
             auto& v = dynamic_cast<CommandWsNewVersion&>(c);
             EXPECT_EQ(v.getSerial(), "GW0001");
             EXPECT_EQ(v.getVersion(), "2.0");
         }},
        {"NEW_VERSION;GW0001", &typeid(CommandWsNewVersion), NONE, 1, true},
        // Empty pieces are dropped: the blank in front of 2 stays in the field.
        {"SETMODE;; 2", &typeid(CommandWsSetMode), SETMODE, 1, false,
         [](CommandWsBase& c) { EXPECT_EQ(dynamic_cast<CommandWsSetMode&>(c).getMode(), 2); }},
        {"SETMODE", &typeid(CommandWsSetMode), NONE, 0, true},
        {"CONFIG_S;x", &typeid(CommandWsSetConfig), CONFIG_S, 1, true,
         [](CommandWsBase& c) { EXPECT_FALSE(dynamic_cast<CommandWsSetConfig&>(c).isValid()); }},
        {"DB WRITE;GW0001;B1;3;0;12.5", &typeid(CommandWsWriteDB), DB_WRITE, 5, false,
         [](CommandWsBase& c) {
             // Write type 0 carries one value behind it, which makes five fields: gateway, block,
             // item index, type and value.
             auto& w = dynamic_cast<CommandWsWriteDB&>(c);
             EXPECT_EQ(w.getDataBlockId(), "B1");
             EXPECT_EQ(w.getItemIndex(), 3);
             EXPECT_EQ(w.getWriteType(), 0);
             EXPECT_DOUBLE_EQ(w.getValue(), 12.5);
         }},
        {"DB WRITE;GW0001;B1;3;1;4;1", &typeid(CommandWsWriteDB), DB_WRITE, 6, false,
         [](CommandWsBase& c) {
             // Write type 1 carries a bit number and a bit value, so it needs six fields. Five are
             // enough for type 0 but refused for type 1, as the row ending in 3;1;4 shows.
             auto& w = dynamic_cast<CommandWsWriteDB&>(c);
             EXPECT_EQ(w.getWriteType(), 1);
             EXPECT_EQ(w.getBitNumber(), 4);
             EXPECT_TRUE(w.getBitValue());
         }},
        {"DB WRITE;GW0001;B1;256;0;1", &typeid(CommandWsWriteDB), DB_WRITE, 5, false,
         [](CommandWsBase& c) { EXPECT_EQ(dynamic_cast<CommandWsWriteDB&>(c).getItemIndex(), 256); }},
        {"DB WRITE;OTHER;B1;3;0;12.5", &typeid(CommandWsWriteDB), NONE, 5, true},
        {"DB WRITE;GW0001;B1;3;0", &typeid(CommandWsWriteDB), NONE, 4, true},
        {"DB WRITE;GW0001;B1;3;1;4", &typeid(CommandWsWriteDB), NONE, 5, true},
        {"DB WRITE;GW0001;B1;x;0;1", &typeid(CommandWsWriteDB), NONE, 5, true},
        {"DB WRITE;GW0001;B1;3;0;abc", &typeid(CommandWsWriteDB), NONE, 5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Created before parsing and anew for each row, so a line logged for one text cannot
        // satisfy the check of another.
        LogCapture log;
        auto command = ParseCommand(c.text);
        // ASSERT and not EXPECT, because the lines below dereference command.
        ASSERT_TRUE(command);
        // typeid on the dereferenced object gives its dynamic type, so this demands the exact
        // class; a class derived from it would not pass.
        EXPECT_EQ(typeid(*command), *c.type);
        EXPECT_EQ(command->getCommandId(), c.id);
        EXPECT_EQ(command->getParamCount(), c.paramCount);
        // Checked in both directions: a row that expects no error fails if the line appears.
        EXPECT_EQ(log.has(logERROR, kParseDataError), c.parseError);
        // Holds for refused rows too, since their word was found and just the fields were bad.
        EXPECT_FALSE(log.contains(kNotFound));
        if (c.check) c.check(*command);
    }
}

TEST_F(ParseCommandTest, UnknownAndSendOnlyWordsGiveNoCommand) {
    // Matching is case-sensitive and covers the entire word: ping is not PING, and AUTH with
    // another serial number is not this gateway's acceptance. HIS has a place in CommandWsTable,
    // yet on receipt it is treated like the unknown NOPE.
    for (const std::string text : {"ping", "AUTH OTHER;900", "DB", "DB;x", "IDLE;1", "HIS", "START",
                                   "ALARM", "DEBUG", "VPN", "MAN", "SDMANOK", "NOPE;1"}) {
        SCOPED_TRACE(text);
        LogCapture log;
        EXPECT_FALSE(ParseCommand(text));
        // Without a semicolon find() returns npos, and substr(0, npos) then takes the whole text
        // as the word.
        const auto word = text.substr(0, text.find(';'));
        EXPECT_TRUE(log.has(logERROR, kNotFound));
        EXPECT_TRUE(log.has(logERROR, "Command -> " + word));
    }
}

// A received text may be up to 16 MiB: what the log shows of its word or of its
// fields is cut, whatever the path that logs it.
TEST_F(ParseCommandTest, LongReceivedWordsAndFieldsAreCutInTheLog) {
    const std::string big(1u << 20, 'x');
    // The cut form is the first 256 bytes followed by the full length; 1u << 20 is 1048576.
    const std::string shown = std::string(256, 'x') + "... (1048576 bytes)";
    {
        LogCapture log;
        EXPECT_FALSE(ParseCommand(big));
        EXPECT_TRUE(log.has(logERROR, kNotFound));
        EXPECT_TRUE(log.has(logERROR, "Command -> " + shown));
    }
    {
        LogCapture log;  // up to 256 bytes the word is shown whole
        EXPECT_FALSE(ParseCommand(std::string(256, 'y') + ";1"));
        EXPECT_TRUE(log.has(logERROR, "Command -> " + std::string(256, 'y')));
    }
    // SETMODE takes effect while parsing, so the first text below changes the mode in the shared
    // configuration. The fixture does not restore it, hence the copy.
    const int previousMode = config_->getMode();
    // Each text puts the long piece in a different field, because the fields are logged from
    // different places.
    for (const std::string& text :
         {"SETMODE;" + big, "DB WRITE;" + big + ";B;1;0;0", "DB WRITE;GW0001;B;" + big + ";0;0",
          "DB WRITE;GW0001;B;1;1;0;" + big, "DB WRITE;GW0001;" + big + ";1;0;0",
          "SDMAN;" + big + ";1;0", "SDMAN;GW0001;" + big + ";0", "SDMAN;GW0001;1;" + big,
          "NEW_VERSION;GW0001;" + big}) {
        SCOPED_TRACE(text.substr(0, 24));
        LogCapture log;
        auto command = ParseCommand(text);
        // Some fields may be logged only when the command is carried out, so parsing is followed
        // by the step that acts on it. The cast of an empty pointer is empty too, so a text that
        // gives no command passes through both lines.
        if (auto write = std::dynamic_pointer_cast<CommandWsWriteDB>(command)) write->apply();
        if (auto version = std::dynamic_pointer_cast<CommandWsNewVersion>(command)) handleNewVersion(*version);
        EXPECT_TRUE(log.contains(shown));
        // The cut form takes 275 characters, 256 plus 19 for the dots and the length, which leaves
        // up to 124 for the words around it. A second path that logged the field whole would fail
        // here even if the line above passed.
        for (const auto& line : log.messages()) EXPECT_LT(line.size(), 400u);
    }
    config_->setMode(previousMode);
}

TEST_F(ParseCommandTest, EmergAndEmptyTextsGiveNoCommand) {
    {
        LogCapture log;
        EXPECT_FALSE(ParseCommand("EMERG;1"));
        // EMERG has its own log line, distinct from the one for unknown words.
        EXPECT_TRUE(log.has(logERROR, "Received EMERG Command!"));
    }
    // Empty pieces are dropped, so ;;; leaves no word at all and ends like the empty text: no
    // command and not a single log line.
    for (const std::string text : {"", ";;;"}) {
        LogCapture log;
        EXPECT_FALSE(ParseCommand(text));
        EXPECT_EQ(log.size(), 0u);
    }
}

TEST_F(ParseCommandTest, WithoutSerialNumberTheAcceptanceWordIsNeverMatched) {
    // May be overwritten freely: the fixture puts the earlier serial number back.
    config_->setSerialNumber("");
    LogCapture log;
    // Word 4 would be "AUTH "; the trimmed word "AUTH" is the gateway's own request word.
    auto command = ParseCommand("AUTH ;900");
    ASSERT_TRUE(command);
    // AUTH_OK here would mean that a gateway with no serial number had taken 900 as its
    // acceptance.
    EXPECT_EQ(command->getCommandId(), CommandWsId::AUTH);
}

TEST_F(ParseCommandTest, ConfigSDecodesBase64ThenZlib) {
    const std::string xml = "<?xml version=\"1.0\"?><settings/>";
    // The sender compresses first and encodes second, so the receiver has to undo base64 before
    // zlib. The line feeds stay inside the field and must not upset the decoder.
    const std::string payload = base64Encode(compressString(xml));  // with line feeds
    // The payload is the second field. With the first one alone, as in the CONFIG_S;x row above,
    // the command is invalid.
    auto command = ParseCommand("CONFIG_S;x;" + payload);
    ASSERT_TRUE(command);
    auto& set = dynamic_cast<CommandWsSetConfig&>(*command);
    EXPECT_EQ(set.getCommandId(), CommandWsId::CONFIG_S);
    EXPECT_TRUE(set.isValid());
    EXPECT_EQ(set.getConfig(), xml);
}

TEST_F(ParseCommandTest, ConfigSRefusesBadPayloadsAndZipBombs) {
    // 20 MiB of zeros compress to about 20 KiB but inflate past the 16 MiB cap.
    const std::string bomb = base64Encode(compressString(std::string(20u << 20, '\0')));
    // The three payloads fail for different reasons: text that was never encoded, good base64
    // around something that is not zlib, and a well-formed stream that grows too large.
    for (const std::string& payload : {std::string("not base64 zlib"), base64Encode("plain text"), bomb}) {
        LogCapture log;
        auto command = ParseCommand("CONFIG_S;x;" + payload);
        ASSERT_TRUE(command);
        auto& set = dynamic_cast<CommandWsSetConfig&>(*command);
        // The id does not show the failure, so whoever handles CONFIG_S has to ask isValid()
        // before using the configuration.
        EXPECT_EQ(set.getCommandId(), CommandWsId::CONFIG_S);
        EXPECT_FALSE(set.isValid());
        // Nothing inflated before the failure is kept, so a partial configuration cannot be picked
        // up.
        EXPECT_EQ(set.getConfig(), "");
        EXPECT_TRUE(log.has(logERROR, kParseDataError));
    }
}

TEST_F(ParseCommandTest, SetModeReadsTheLeadingNumber) {
    struct Case { std::string field; int mode; bool error; };
    for (const auto& c : {Case{"2", 2, false}, Case{" 2", 2, false}, Case{"2x", 2, false},
                          Case{"abc", 0, true}, Case{"0", 0, false}}) {
        SCOPED_TRACE(c.field);
        // Starts from a mode that no row expects, so a result of 0 proves that the mode was
        // written and not merely left alone.
        config_->setMode(3);
        LogCapture log;
        auto command = ParseCommand("SETMODE;" + c.field);
        ASSERT_TRUE(command);
        EXPECT_EQ(command->getCommandId(), CommandWsId::SETMODE);
        // No call follows the parse: ParseCommand itself has already set the mode. A field without
        // a leading number sets 0, the same as a real "0".
        EXPECT_EQ(config_->getMode(), c.mode);
        // The log repeats the field as received, so " 2" keeps its blank and "2x" its letter,
        // although both set mode 2.
        EXPECT_TRUE(log.has(logDEBUG, "SET MODE TO " + c.field));
        // The mode alone cannot tell "abc" from "0"; the extra line does. A good field logs the
        // DEBUG line and nothing more.
        EXPECT_EQ(log.size() > 1, c.error);  // stringToInt's ERROR line
    }
    // The configuration object is shared by the tests and the fixture does not restore the mode.
    config_->setMode(0);
}

// Needs no fixture, as the table gets the serial number as an argument and does not read the
// configuration.
TEST(CommandWsTableTest, PositionsAndTheAcceptanceWord) {
    CommandWsTable table("GW0001");
    // Position 4 is the one built from the serial number; the other words checked here are fixed.
    // Moving a word to another position fails this test.
    EXPECT_EQ(table[4], "AUTH GW0001");
    EXPECT_EQ(table[8], "ERR PONG");
    EXPECT_EQ(table[9], "PROD OK");
    EXPECT_EQ(table[10], "PROD ERR");
    EXPECT_EQ(table[13], "DB WRITE");
    EXPECT_EQ(table[25], "CONFIG_S");
    EXPECT_EQ(table[39], "HIS");
    EXPECT_EQ(table.find("AUTH GW0001"), 4);
    // find() compares case-sensitively and returns -1 when the word is absent, so its result must
    // be checked before it is used as an index.
    EXPECT_EQ(table.find("auth"), -1);
}

}  // namespace
}  // namespace vexo
