// DB / HIS upload texts and the DB WRITE request against a real data memory.
#include <gtest/gtest.h>

#include "CommandTestFixture.h"
#include "core/PackedText.h"
#include "data/Data.h"
#include "data/DataBlock.h"
#include "data/DataManager.h"
#include "link/CommandWsReadDB.h"
#include "link/CommandWsWriteDB.h"
#include "machines/IDevice.h"
#include "support/LogCapture.h"

namespace vexo {
namespace {

using test::kT0Text;

// Fake device that answers 0 to its connect and register calls and keeps the id of each block it
// is asked to write. The tests read written to tell a request that reached the device from one
// refused before it.
class RecordingDevice : public IDevice {
public:
    RecordingDevice() : IDevice("050") {}
    int16_t connect() override { return 0; }
    void disconnect() override {}
    int readRegisters(std::shared_ptr<DataBlock>) override { return 0; }
    int writeRegisters(std::shared_ptr<DataBlock> block) override {
        // The id is noted per call, so a block written twice would appear twice and fail the exact
        // comparison in the write test.
        written.push_back(block->getId());
        return 0;
    }
    int getDataTypeSize(int type) const override { return internalDataTypeSize(type); }
    int getAddressMode() const override { return 0; }
    int getDeviceCategory() const override { return 0; }
    std::vector<std::string> written;
};

class DataBlockCommandTest : public test::CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        device_ = std::make_shared<RecordingDevice>();
    }
    // The blocks sit in the DataManager singleton and would outlive the test, so they are cleared
    // here, before the base class puts the serial number and clock back.
    void TearDown() override {
        DataManager::getInstance()->clearDataBlocks();
        CommandTest::TearDown();
    }
    // Registers the block before it has items; callers add them afterwards through the returned
    // pointer. Registration is what lets a DB WRITE find the block by its id. A block is read-only
    // unless writable is passed.
    std::shared_ptr<DataBlock> block(const std::string& id, bool writable = false) {
        auto b = std::make_shared<DataBlock>(id, "1", "B" + id, 0, device_);
        b->setWritable(writable ? 1 : 0);
        DataManager::getInstance()->addDataBlock(b);
        return b;
    }
    std::shared_ptr<RecordingDevice> device_;
};

TEST_F(DataBlockCommandTest, UploadTextCarriesEveryItemInOrder) {
    auto b = block("PRESS");
    b->addData("ON", BOOL, 0, 1, false, "", 0, 0, "");
    // An INTERNAL_VARIABLE takes no place in an ordinary upload: the expected text goes from ON's
    // 1 straight to T's -5, with no empty field between them.
    b->addData("HIDDEN", INTERNAL_VARIABLE, 0, 1, false, "", 0, 1, "");
    b->addData("T", INT, 0, 1, false, "", 0, 2, "");
    b->addData("P", DOUBLE, 0, 1, false, "", 0, 3, "");
    b->addData("U", DATE_TIME_UTC, 0, 1, false, "", 0, 4, "");
    // Doubles are sent with six significant digits, so 1234567 arrives as 1.23457e+06 and loses
    // its last digit.
    b->addData("BIG", DOUBLE, 0, 1, false, "", 0, 5, "");
    // The one item added with true as fifth argument, and the one whose value is wrapped by
    // packString: 0.00001 becomes the text 1e-05 and is then packed.
    b->addData("Z", DOUBLE, 0, 1, true, "", 0, 6, "");
    b->getData("ON")->setBool(true, 0);
    b->getData("T")->setInt(-5);
    b->getData("P")->setDouble(12.5);
    b->getData("U")->setDateTimeUtc(-3);
    b->getData("BIG")->setDouble(1234567);
    b->getData("Z")->setDouble(0.00001);
    CommandWsReadDB db(b);
    EXPECT_EQ(db.getCommandId(), CommandWsId::DB);
    EXPECT_EQ(db.buildMessage(),
              "DB GW0001;PRESS;1;-5;12.5;UTC-3;1.23457e+06;" + packString("1e-05") + ";" + kT0Text);
    now_ += 1000;  // a second call composes afresh, with its own time
    // The time stamp is 19 characters wide whatever its value, so this offset cuts out the last
    // field whether getMessage() holds the earlier text or the new one.
    EXPECT_EQ(db.buildMessage().substr(db.getMessage().size() - kT0Text.size()), "20231114T221321.000");

    // The block's history flag alone turns the word from DB to HIS; the items and their order stay
    // the same. The id is already HIS before buildMessage() has run.
    b->setHistory(true);
    CommandWsReadDB his(b);
    EXPECT_EQ(his.getCommandId(), CommandWsId::HIS);
    EXPECT_EQ(his.buildMessage().rfind("HIS GW0001;PRESS;1;-5;", 0), 0u);
}

TEST_F(DataBlockCommandTest, StringBytesThatAreNotUtf8BecomeLatin1Characters) {
    // A machine's string holds whatever bytes it holds; the text must stay a valid
    // WebSocket text frame, or the server closes the link on every resend.
    auto b = block("LABEL");
    b->addData("S", STRING, 0, 16, false, "", 0, 0, "");
    struct Case { std::string bytes, sent; };
    // A semicolon separates fields, so one inside a value is sent as two question marks. A byte
    // outside valid UTF-8 becomes the two-byte form of the Latin-1 character with that code: B0
    // gives C2 B0. The literals are split before C because a hex escape would otherwise take C as
    // another digit.
    for (const auto& c : {Case{"A;B", "A??B"}, Case{"25\xB0" "C", "25\xC2\xB0" "C"},
                          Case{"\xE2\x82\xAC \xC3\xB1", "\xE2\x82\xAC \xC3\xB1"},  // valid UTF-8 kept
                          Case{"\xFF\xC0\xAF", "\xC3\xBF\xC3\x80\xC2\xAF"},    // no overlong forms
                          Case{"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},    // no surrogates
                          Case{"x\xE2\x82", "x\xC3\xA2\xC2\x82"}}) {            // cut sequence
        b->getData("S")->setString(c.bytes);
        EXPECT_EQ(CommandWsReadDB(b).buildMessage(), "DB GW0001;LABEL;" + c.sent + ";" + kT0Text);
    }
}

TEST_F(DataBlockCommandTest, SystemBlockSendsOnePackedList) {
    auto b = block("SYSTEM");
    b->addData("A", INT, 0, 1, false, "", 0, 0, "");
    b->addData("V", INTERNAL_VARIABLE, 0, 1, false, "", 0, 1, "");
    b->addData("U", DATE_TIME_UTC, 0, 1, false, "", 0, 2, "");
    b->getData("A")->setInt(7);
    b->getData("U")->setDateTimeUtc(17);
    // Unlike an ordinary block, SYSTEM lists name:value pairs, includes the INTERNAL_VARIABLE and
    // writes the DATE_TIME_UTC without its UTC prefix. V's value is read from the block because
    // the test never sets it.
    const std::string list = "A:7;V:" + b->getData("V")->toString() + ";U:17;";
    EXPECT_EQ(CommandWsReadDB(b).buildMessage(), "DB GW0001;SYSTEM;" + packString(list) + ";" + kT0Text);
    // Only the exact id is the system block.
    auto lower = block("system");
    lower->addData("A", INT, 0, 1, false, "", 0, 0, "");
    // With the lower-case id the ordinary layout is back: A was never set, so its bare value 0 is
    // sent, neither named nor packed.
    EXPECT_EQ(CommandWsReadDB(lower).buildMessage(), "DB GW0001;system;0;" + kT0Text);
}

TEST_F(DataBlockCommandTest, EmptyBlockAndNoBlock) {
    // A block without items still sends its id and time, with no empty field between them. A null
    // block gives an empty text.
    EXPECT_EQ(CommandWsReadDB(block("E")).buildMessage(), "DB GW0001;E;" + kT0Text);
    EXPECT_EQ(CommandWsReadDB(nullptr).buildMessage(), "");
}

TEST_F(DataBlockCommandTest, WriteRequestIsCheckedThenWritten) {
    auto w = block("W1", true);
    w->addData("A", INT, 0, 1, false, "", 0, 0, "");
    w->addData("B", BYTE, 0, 1, false, "", 0, 1, "");
    w->addData("C", BOOL, 0, 1, false, "", 0, 2, "");
    w->addData("D", DOUBLE, 0, 1, false, "", 0, 3, "");
    // Same first item as W1, so the refusal of a write to R1 can come only from the missing
    // writable flag.
    auto r = block("R1", false);
    r->addData("A", INT, 0, 1, false, "", 0, 0, "");

    // item and value are read just for rows with applied set; refused rows leave them blank.
    struct Case { std::string text; bool applied; std::string item; double value; };
    // The rows run in order against the same block, and later ones build on earlier ones. D gets
    // 12.5 first; setting bit 0 then works on the integer part, 12 | 1 = 13. B starts at 0, so bit
    // 4 gives 16. The INT in the first row drops the fraction of 12.5.
    const std::vector<Case> cases = {
        {"DB WRITE;GW0001;W1;0;0;12.5", true, "A", 12},
        {"DB WRITE;GW0001;W1;3;0;12.5", true, "D", 12.5},
        {"DB WRITE;GW0001;W1;1;1;4;1", true, "B", 16},
        {"DB WRITE;GW0001;W1;2;1;0;1", true, "C", 1},
        {"DB WRITE;GW0001;W1;3;1;0;1", true, "D", 13},  // bit of the integer part 12
        {"DB WRITE;GW0001;W1;3;1;32;1", false, "", 0},  // past bit 31
        {"DB WRITE;GW0001;R1;0;0;5", false, "", 0},     // not writable
        {"DB WRITE;GW0001;NOPE;0;0;5", false, "", 0},   // no such block
        {"DB WRITE;GW0001;W1;4;0;5", false, "", 0},     // index past the last item
        {"DB WRITE;GW0001;W1;256;0;1", false, "", 0},   // not cut to item 0
        {"DB WRITE;GW0001;W1;-1;0;1", false, "", 0},
        {"DB WRITE;GW0001;W1;1;1;8;1", false, "", 0},   // a BYTE has bits 0..7
        {"DB WRITE;GW0001;W1;2;1;1;1", false, "", 0},   // a BOOL has bit 0 only
        {"DB WRITE;GW0001;W1;0;1;0;1", false, "", 0},   // an INT has no addressable bits
        {"DB WRITE;OTHER;W1;0;0;5", false, "", 0},      // another gateway's request
        {"DB WRITE;GW0001;W1;x;0;5", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Without this, the id left by an applied row would make the next refused row look as if
        // it had reached the device.
        device_->written.clear();
        // Refused requests still parse to a CommandWsWriteDB, even the one for another gateway;
        // the refusal comes from apply().
        auto command = std::dynamic_pointer_cast<CommandWsWriteDB>(ParseCommand(c.text));
        ASSERT_TRUE(command);
        test::LogCapture log;
        EXPECT_EQ(command->apply(), c.applied);
        // Called after apply() on purpose or not, check() must give the same verdict: having
        // written the value does not change whether the request is acceptable.
        EXPECT_EQ(command->check(), c.applied);
        if (c.applied) {
            // One request causes exactly one device write, and it names the whole block, not the
            // single item.
            EXPECT_EQ(device_->written, std::vector<std::string>{"W1"});
            EXPECT_DOUBLE_EQ(w->getData(c.item)->getValue(), c.value);
        } else {
            EXPECT_TRUE(device_->written.empty());
            EXPECT_TRUE(log.contains("DB WRITE refused: "));
        }
    }
    // A one-bit write of 0 clears the bit again.
    auto clear = std::dynamic_pointer_cast<CommandWsWriteDB>(ParseCommand("DB WRITE;GW0001;W1;1;1;4;0"));
    EXPECT_TRUE(clear->apply());
    // B still holds 16 from the third row of the table, so clearing bit 4 leaves 0.
    EXPECT_DOUBLE_EQ(w->getData("B")->getValue(), 0);
}

}  // namespace
}  // namespace vexo
