/*
 * Drives a data item through its typed setters, raw images, text forms and named bits, and checks
 * that they stay views of one stored byte image. Most tests build a free-standing item, write it
 * one way and read it back another; the returned bool says whether the write changed anything, and
 * most cases check it as closely as the value. The last tests put items in a block registered with
 * the shared manager, because expressions look up other items by name there. Time comes from a
 * settable clock, so rate limits are tested without waiting.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "core/PackedText.h"
#include "data/Data.h"
#include "data/ExpressionEngine.h"
#include "DataFixture.h"

namespace vexo {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::DataMemoryTest;

// Builds an item that belongs to no block. The order of the arguments differs from the
// constructor, which takes bitEndian before count. With the default bitEndian of 1 the device
// views list the most significant byte first.
std::shared_ptr<Data> item(int type, int count = 1, bool compress = false, int bitEndian = 1) {
    return std::make_shared<Data>(nullptr, "X", type, bitEndian, count, compress, "");
}

// The loop relies on the type codes being contiguous from BOOL to DATE_TIME_UTC. Names are matched
// with their case, so "Bool" gives -1, and a code without a name gives an empty text.
TEST(DataTypeNames, RoundTripAndUnknown) {
    for (int t = BOOL; t <= DATE_TIME_UTC; ++t) EXPECT_EQ(dataTypeFromName(dataTypeName(t)), t);
    EXPECT_EQ(dataTypeFromName("Bool"), -1);
    EXPECT_EQ(dataTypeFromName("INT32"), INT32);
    EXPECT_EQ(dataTypeName(17), "");
}

// setValue through every type: image, value, change report, text form.
struct SetValueCase {
    int type;
    double x;
    // Expected bytes, least significant first. An empty image also means that the first setValue
    // must report no change, because the loop derives the expected return value from it.
    Bytes image;
    double value;
    std::string text;
};

// Numbers are cut toward zero and then to the width of the type. 300 is 0x12C, so a BYTE keeps
// 0x2C, which is 44; -1 keeps its low 16 bits 0xFFFF in a WORD and reads back as 65535. 3e9 does
// not fit INT32 and becomes the minimum, whose image is 0, 0, 0, 0x80.
TEST(DataSetValue, EveryTypeStoresImageValueAndText) {
    const double big = 3e9;
    const SetValueCase cases[] = {
        {BOOL, 1.0, {1}, 1, "1"},
        {BOOL, 2.0, {}, 0, "0"},  // only exactly 1 sets a BOOL; 0 equals the empty image
        {BYTE, 300.0, {44}, 44, "44"},
        {WORD, -1.0, {0xFF, 0xFF}, 65535, "65535"},
        {UINT, 258.0, {2, 1}, 258, "258"},
        {INT, -2.0, {0xFE, 0xFF}, -2, "-2"},
        {DWORD, -1.0, {0xFF, 0xFF, 0xFF, 0xFF}, 4294967295.0, "4294967295"},
        {UINT32, 65536.0, {0, 0, 1, 0}, 65536, "65536"},
        {INT32, big, {0, 0, 0, 0x80}, -2147483648.0, "-2147483648"},
        {INT32, -7.9, {0xF9, 0xFF, 0xFF, 0xFF}, -7, "-7"},
        {DOUBLE, 12.5, {0, 0, 0, 0, 0, 0, 0x29, 0x40}, 12.5, "12.5"},
        {DATE_TIME_UTC, -1.0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, -1, "-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("type " + dataTypeName(c.type) + " x " + std::to_string(c.x));
        auto d = item(c.type);
        EXPECT_EQ(d->setValue(c.x), !c.image.empty());
        EXPECT_EQ(d->getRaw(), c.image);
        EXPECT_DOUBLE_EQ(d->getValue(), c.value);
        EXPECT_EQ(d->toString(), c.text);
        EXPECT_FALSE(d->setValue(c.x)) << "the same value again is no change";
    }
}

// The numeric setter must leave these types alone: it returns false and the image stays empty,
// rather than holding a number in a format the type does not use.
TEST(DataSetValue, TypesWithoutNumericStoreNothing) {
    for (int t : {TIME, DATE, TIME_OF_DAY, STRING, ARRAY, INTERNAL_VARIABLE, DATE_TIME}) {
        auto d = item(t);
        EXPECT_FALSE(d->setValue(5.0)) << dataTypeName(t);
        EXPECT_TRUE(d->getRaw().empty());
    }
}

// Both directions of overflow and NaN end at the minimum of the integer type, so even the positive
// 1e300 becomes the most negative int64. Values in range are cut toward zero, -5.5 to -5.
TEST(DataSetValue, NaNAndHugeValuesSaturateWithoutUndefinedBehaviour) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(truncateToInt32(nan), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(truncateToInt32(-3e9), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(truncateToInt64(1e300), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(truncateToInt64(-5.5), -5);
    auto w = item(WORD);
    EXPECT_FALSE(w->setValue(nan));  // INT32_MIN has low 16 bits 0, equal to the empty image
    auto d = item(DOUBLE);
    EXPECT_TRUE(d->setValue(nan));
    // NaN never equals itself, so a change check that compared two doubles with == would report a
    // change on every call.
    EXPECT_FALSE(d->setValue(nan)) << "NaN stored once is not a change on every pass";
}

// Each typed setter accepts only its own type. A mismatch returns false and leaves the image
// empty, and a getter of the wrong type reads 0.
TEST(DataSetters, WrongTypeChangesNothing) {
    auto w = item(WORD);
    EXPECT_FALSE(w->setByte(1));
    EXPECT_FALSE(w->setDWord(1));
    EXPECT_FALSE(w->setInt(1));
    EXPECT_FALSE(w->setString("a"));
    EXPECT_FALSE(w->setDouble(1));
    EXPECT_TRUE(w->getRaw().empty());
    EXPECT_EQ(item(BYTE)->getWord(), 0);
}

// The last value is the one held before the latest change: after 5 and then 9 it is 5. Taking a
// snapshot brings it level with the current value, which ends the changed state.
TEST(DataSetters, ValueAndLastValueFollowChanges) {
    auto d = item(DWORD);
    d->setDWord(5);
    d->setDWord(9);
    EXPECT_EQ(d->getValue(), 9);
    EXPECT_EQ(d->getLastValue(), 5);
    EXPECT_TRUE(d->isChanged());
    d->snapshotLastValue();
    EXPECT_FALSE(d->isChanged());
}

// A BOOL ignores the position, so position 7 still stores the single byte 1. A BYTE changes one
// bit: 0x01 with bit 3 set is 0x09. A DOUBLE changes a bit of its whole-number value, so 4.0 with
// bit 0 set is 5.0. A WORD refuses the call.
TEST(DataSetBool, PerType) {
    auto b = item(BOOL);
    EXPECT_TRUE(b->setBool(true, 7));
    EXPECT_EQ(b->getRaw(), Bytes{1});
    EXPECT_FALSE(b->setBool(true, 0));

    auto byte = item(BYTE);
    byte->setByte(0x01);
    EXPECT_TRUE(byte->setBool(true, 3));
    EXPECT_EQ(byte->getByte(), 0x09);
    EXPECT_TRUE(byte->setBool(true, 3)) << "a BYTE item always reports a change";
    EXPECT_EQ(byte->getByte(), 0x09);
    EXPECT_TRUE(byte->setBool(true, 9));
    EXPECT_EQ(byte->getByte(), 0x09) << "positions 8 and above leave the byte";
    // 32 modulo 32 is 0, so this clears bit 0 and turns 0x09 into 0x08, while position 9 above
    // stays 9 and falls outside the byte.
    EXPECT_TRUE(byte->setBool(false, 32));
    EXPECT_EQ(byte->getByte(), 0x08) << "positions count modulo 32";

    auto dbl = item(DOUBLE);
    dbl->setDouble(4.0);
    EXPECT_TRUE(dbl->setBool(true, 0));
    EXPECT_EQ(dbl->getDouble(), 5.0);

    EXPECT_FALSE(item(WORD)->setBool(true, 0));
}

// Readers differ in how strict they are about the image size. A BYTE with two bytes reads 0, while
// an INT takes the first two bytes of three.
TEST(DataReaders, SizesAndBits) {
    auto w = item(WORD);
    w->setRaw({0xFF, 0xFF});
    EXPECT_FALSE(w->getBit(10)) << "bits above 7 read 0";
    EXPECT_TRUE(w->getBit(7));
    auto b = item(BOOL);
    b->setRaw({1});
    EXPECT_TRUE(b->getBit(5)) << "a BOOL reads bit 0 whatever the position";
    auto byte = item(BYTE);
    byte->setRaw({1, 2});
    EXPECT_EQ(byte->getByte(), 0);
    EXPECT_EQ(byte->toString(), "0");
    auto i = item(INT);
    i->setRaw({0x34, 0x12, 0x99});
    EXPECT_EQ(i->getInt(), 0x1234) << "INT reads the first two bytes of a longer image";
    auto dt = item(DATE_TIME);
    // Nine bytes: the leading 0xAA is skipped and the other eight are read most significant first,
    // so the final 1, 2 gives 0x0102, which is 258. The other numeric types here keep the least
    // significant byte first.
    dt->setRaw({0xAA, 0, 0, 0, 0, 0, 0, 1, 2});
    EXPECT_EQ(dt->getDateTime(), 258u);
    EXPECT_EQ(dt->toString(), "258");
    EXPECT_EQ(dt->getValue(), 258.0);
}

// bitEndian affects only the bytes handed out for the device: 0x1234 is listed as 0x12, 0x34 with
// 1 and as 0x34, 0x12 with 0. An INT has no such view and returns nothing.
TEST(DataReaders, DeviceOrderViews) {
    auto w = item(WORD);
    w->setWord(0x1234);
    EXPECT_EQ(w->getWordBytes(), (Bytes{0x12, 0x34}));
    auto lsb = item(WORD, 1, false, 0);
    lsb->setWord(0x1234);
    EXPECT_EQ(lsb->getWordBytes(), (Bytes{0x34, 0x12}));
    auto dw = item(DWORD);
    dw->setDWord(0x01020304);
    EXPECT_EQ(dw->getDWordBytes(), (Bytes{1, 2, 3, 4}));
    EXPECT_TRUE(item(INT)->getWordBytes().empty());
}

// Writing an image must refresh the numeric value from the bytes. Taking it from the text instead
// would turn 123456789 into 123457000, and copying the value back would then count as a change.
TEST(DataSetRaw, ValuesFollowTheImage) {
    auto d = item(DOUBLE);
    double v = 123456789.0;
    Bytes img(8);
    std::memcpy(img.data(), &v, 8);
    EXPECT_TRUE(d->setRaw(img));
    EXPECT_FALSE(d->setRaw(img));
    EXPECT_EQ(d->getValue(), 123456789.0) << "full precision, not the six digits of the text";
    EXPECT_EQ(d->toString(), "1.23457e+08");
    EXPECT_FALSE(d->setValue(d->getValue())) << "copying the value back is no change";

    auto a = item(ARRAY, 3);
    a->registerVariables("B", false);
    ASSERT_EQ(a->getArrayValues().size(), 3u);
    // Each element takes two bytes, least significant first: 1, 0 is 1 and 2, 1 is 258. The single
    // byte 9 left over is not a whole element, so the third value is 0.
    EXPECT_TRUE(a->setRaw({1, 0, 2, 1, 9}));
    EXPECT_EQ(a->getArrayValues(), (std::vector<double>{1, 258, 0}));
    EXPECT_EQ(a->toString(), "1;258;0;");
    // The names are withdrawn by hand before the item goes away, since a plain TEST has no fixture
    // to clear them.
    a->unregisterVariables();

    auto t = item(TIME);
    t->setRaw({0x10, 0x27, 0, 0});
    EXPECT_EQ(t->toString(), "10000");
    auto date = item(DATE);
    date->setRaw({5, 0});
    EXPECT_EQ(date->toString(), "5");

    // An internal variable stores an image and reports the change, but its text stays empty.
    auto iv = item(INTERNAL_VARIABLE);
    EXPECT_TRUE(iv->setRaw({1}));
    EXPECT_EQ(iv->toString(), "");
}

// Images of every length, in an order that grows and shrinks them across the size
// kept inside the item and reuses a larger buffer for a shorter long image.
TEST(DataSetRaw, ImagesOfAnyLengthRoundTrip) {
    auto s = item(STRING, 300);
    auto iv = item(INTERNAL_VARIABLE);
    // Neighbouring lengths differ, so each image after the first must count as a change. The first
    // one is empty, like a new item, and must not. The steps 12 to 13 and back cross the inline
    // size in both directions.
    const size_t lengths[] = {0, 1, 8, 12, 13, 40, 13, 12, 3, 200, 100, 0, 9};
    Bytes previous;
    for (size_t n : lengths) {
        Bytes img(n);
        // The length is part of the pattern, so neighbouring images differ from their first byte
        // on and bytes left over from an earlier image would show.
        for (size_t i = 0; i < n; ++i) img[i] = static_cast<uint8_t>(i * 37 + n);   // zero bytes included
        for (auto* d : {s.get(), iv.get()}) {
            SCOPED_TRACE(::testing::Message() << "type " << d->getType() << " length " << n);
            EXPECT_EQ(d->setRaw(img), img != previous);
            EXPECT_FALSE(d->setRaw(img)) << "the same image again is no change";
            EXPECT_EQ(d->getRaw(), img);
            EXPECT_TRUE(d->rawEquals(img));
            // One extra byte makes the images unequal although the whole stored image is a prefix
            // of the longer one.
            Bytes other = img;
            other.push_back(1);
            EXPECT_FALSE(d->rawEquals(other));
        }
        EXPECT_EQ(s->getStringValue(), std::string(img.begin(), img.end()));
        previous = img;
    }
    // Texts set directly, around the same sizes.
    for (const std::string& text : {std::string(12, 'a'), std::string(13, 'b'), std::string("x;y"), std::string(64, 'c'), std::string()}) {
        // Every text differs from the one before it, so the first call is always a change,
        // including the empty text that follows 64 characters.
        EXPECT_TRUE(s->setString(text));
        EXPECT_FALSE(s->setString(text));
        EXPECT_EQ(s->getRaw(), Bytes(text.begin(), text.end()));
    }
}

TEST(DataDescription, TextsOfAnyLengthRoundTrip) {
    auto d = item(DOUBLE);
    EXPECT_EQ(d->getDescription(), "");
    // Short texts follow long ones, so a remainder of the previous text would show. The text with
    // a zero byte needs its length spelled out, as a constructor from a character pointer would
    // stop at that byte.
    const std::string texts[] = {"value 1", std::string(15, 'd'), std::string(16, 'e'), std::string(300, 'f'),
                                 std::string("nul\0inside", 11), "", std::string(40, 'g'), "short"};
    for (const std::string& text : texts) {
        d->setDescription(text);
        EXPECT_EQ(d->getDescription(), text);
    }
    EXPECT_EQ(Data(nullptr, "Y", WORD, 1, 1, false, std::string(20, 'h')).getDescription(), std::string(20, 'h'));
}

// Six significant digits, with the exponent form from a million upward and below 0.0001: 100000
// stays plain, 1234567 becomes 1.23457e+06, and 0.00001 becomes 1e-05.
TEST(DataText, DoubleFormat) {
    const std::pair<double, const char*> cases[] = {
        {12.5, "12.5"}, {123456789.0, "1.23457e+08"}, {0.00001, "1e-05"}, {100000.0, "100000"},
        {1234567.0, "1.23457e+06"}, {0.0001, "0.0001"}, {-0.5, "-0.5"}};
    for (const auto& [v, text] : cases) {
        auto d = item(DOUBLE);
        d->setDouble(v);
        EXPECT_EQ(d->toString(), text);
    }
}

// A semicolon also ends each element in the text of an array, so the text view replaces it with
// two question marks. The stored string keeps it, and the change check compares the stored form;
// otherwise writing the same text again would look like a change.
TEST(DataText, StringsWithSeparatorAndPacking) {
    auto s = item(STRING, 10);
    EXPECT_TRUE(s->setString("a;b"));
    EXPECT_EQ(s->toString(), "a??b");
    EXPECT_EQ(s->getString(), "a??b");
    EXPECT_FALSE(s->setString("a;b")) << "the same text is no change";
    EXPECT_EQ(s->getStringValue(), "a;b");

    // With compression on, only toString gives the packed form. The image and the string value
    // hold the plain text, so the value can be written back without being packed a second time.
    auto packed = item(STRING, 3, true);
    packed->setRaw({'a', 'b', 'c'});
    const std::string text = packed->toString();
    EXPECT_EQ(text, packString("abc"));
    EXPECT_EQ(packed->getStringValue(), "abc") << "the variable holds the unpacked text";
    EXPECT_FALSE(packed->setString(packed->getStringValue()));

    // Numbers follow the same rule: the value stays 7 and only its text is packed.
    auto num = item(WORD, 1, true);
    EXPECT_TRUE(num->setRaw({7, 0}));
    EXPECT_EQ(num->getValue(), 7.0);
    EXPECT_EQ(num->toString(), packString("7"));
}

// The item name alone decides whether bits are created automatically, and its case matters: the
// lower-case name gets none. An unknown bit reads false.
TEST(DataBits, AutomaticAndAddedBits) {
    auto status = std::make_shared<Data>(nullptr, "PRODUCTION_STATUS", BYTE, 1, 1, false, "");
    EXPECT_EQ(status->getDataBitCount(), 8);
    EXPECT_TRUE(status->readDataBit("SEND")) << "SEND is forced true unless the settings say otherwise";
    EXPECT_FALSE(status->readDataBit("CYCLE"));
    // 0x21 has bits 0 and 5 set.
    status->setByte(0x21);
    EXPECT_TRUE(status->readDataBit("CYCLE"));
    EXPECT_TRUE(status->readDataBit("EMERG"));
    // Adding a bit under an existing name updates that bit rather than adding another. SEND is no
    // longer forced and reads false from 0x21, while its input types stay as they were.
    status->addDataBit("SEND", 6, false, false, true, false, "z");
    EXPECT_FALSE(status->readDataBit("SEND"));
    EXPECT_FALSE(status->getDataBit("SEND")->isInputType1()) << "input types of an existing bit stay";
    EXPECT_EQ(status->getDataBit("I3")->getPosition(), 7);

    auto board = std::make_shared<Data>(nullptr, "BOARD_DIGITAL_INPUTS", BYTE, 1, 1, false, "");
    EXPECT_EQ(board->getDataBitCount(), 8);
    EXPECT_FALSE(board->getDataBit("I0")->isForced());
    auto other = std::make_shared<Data>(nullptr, "production_status", BYTE, 1, 1, false, "");
    EXPECT_EQ(other->getDataBitCount(), 0);
    EXPECT_FALSE(other->readDataBit("X"));
}

// Positions are taken modulo 32, so 32 addresses bit 0 and -1 addresses bit 31. In a byte,
// positions 8 to 31 read false and change nothing when written.
TEST(DataBitHelpers, Table) {
    EXPECT_TRUE(getBitInByte(0x80, 7));
    EXPECT_FALSE(getBitInByte(0xFF, 8));
    EXPECT_TRUE(getBitInByte(0x01, 32));
    EXPECT_TRUE(getBitInWord(0x80000000u, 31));
    EXPECT_TRUE(getBitInWord(0x80000000u, -1));
    EXPECT_EQ(setBitInByte(0, 3, true), 8);
    EXPECT_EQ(setBitInByte(0xFF, 8, false), 0xFF);
    EXPECT_EQ(setBitInWord(0xFFFFFFFFu, 31, false), 0x7FFFFFFFu);
}

// Block and item name are joined by a dot. Hyphen, colon and plus become dots, while blanks and
// square brackets are dropped, because an expression could not use them inside a name.
TEST(DataNames, VariableNameRewriting) {
    EXPECT_EQ(Data::variableName("LINE-1", "Speed [rpm]"), "LINE.1.Speedrpm");
    auto d = std::make_shared<Data>(nullptr, "Speed [rpm]", WORD, 1, 1, false, "");
    EXPECT_EQ(d->getLastValueName("LINE-1"), "LINE.1.Speedrpm.LAST_VALUE");
    EXPECT_EQ(Data::variableName("A:B", "c+d"), "A.B.c.d");
}

// Adds nothing to the shared fixture except a suite name of its own.
class DataExpressionTest : public DataMemoryTest {};

TEST_F(DataExpressionTest, ItemExpressionIsRateLimitedAndReportsErrorsOncePer3s) {
    auto queue = useQueue();
    auto block = makeBlock("B");
    block->addData("Y", WORD, 1, 1, false, "", 1000, 1, "");
    // The 500 is the interval in milliseconds between two evaluations, which the clock steps below
    // rely on.
    block->addData("X", WORD, 1, 1, false, "B.Y + 2", 500, 1, "");
    DataManager::getInstance()->addDataBlock(block);
    auto x = block->getData("X");
    EXPECT_FALSE(x->evaluateExpression()) << "not before millis have passed";
    DataClock::advance(std::chrono::milliseconds(500));
    EXPECT_TRUE(x->evaluateExpression());
    EXPECT_EQ(x->getWord(), 2);
    // No time has passed since the last run, so the item is not due.
    EXPECT_FALSE(x->evaluateExpression());

    auto bad = std::make_shared<Data>(nullptr, "BAD", WORD, 1, 1, false, "");
    bad->setExpression("B.NOPE + 1");
    // An interval of 0 makes the item due on every call, so only the 3 second limit on error
    // reports can keep the queue from growing.
    bad->setMillis(0);
    EXPECT_FALSE(bad->evaluateExpression());
    ASSERT_EQ(queue->getQueueSize(), 1);
    EXPECT_NE(queue->front().find(";BAD;"), std::string::npos) << queue->front();
    DataClock::advance(std::chrono::milliseconds(2999));
    EXPECT_FALSE(bad->evaluateExpression());
    EXPECT_EQ(queue->getQueueSize(), 1) << "silent within 3 s";
    // 2999 + 1 reaches exactly 3000 ms, and the second report is sent at that point, not after it.
    DataClock::advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(bad->evaluateExpression());
    EXPECT_EQ(queue->getQueueSize(), 2);
}

// One pass must work in the order the items were added: with Y at 0, X becomes 2 and Z already
// sees it and becomes 20. With Y at 5 the same pass gives 7 and then 70.
TEST_F(DataExpressionTest, BlockEvaluatesTheItemsThatHaveAnExpression) {
    auto block = makeBlock("B");
    EXPECT_FALSE(block->evaluateItemExpressions()) << "no item, nothing to do";
    block->addData("Y", WORD, 1, 1, false, "", 1000, 1, "");
    block->addData("X", WORD, 1, 1, false, "B.Y + 2", 0, 1, "");
    block->addData("Z", WORD, 1, 1, false, "", 1000, 1, "");
    DataManager::getInstance()->addDataBlock(block);
    // Z was added with an interval of 1000 ms and would not be due, as the clock is never advanced
    // here.
    block->getData("Z")->setMillis(0);
    block->getData("Z")->setExpression("B.X * 10");   // given after the item was added
    EXPECT_TRUE(block->evaluateItemExpressions());
    EXPECT_EQ(block->getData("X")->getWord(), 2);
    EXPECT_EQ(block->getData("Z")->getWord(), 20);
    EXPECT_EQ(block->getData("Y")->getWord(), 0);
    // The result tells whether a value changed, not whether an expression ran.
    EXPECT_FALSE(block->evaluateItemExpressions()) << "unchanged values";
    block->getData("Y")->setWord(5);
    EXPECT_TRUE(block->evaluateItemExpressions());
    EXPECT_EQ(block->getData("Z")->getWord(), 70);
}

}  // namespace
}  // namespace vexo
