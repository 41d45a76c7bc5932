/*
 * Checks a data block on its own: adding items and keeping count of its size, the expression
 * variables it offers, its send condition, its timing and its link to the device. Adding an item
 * makes its variables known at once, even before the block is registered with the DataManager, so
 * much of the checking concerns when those names appear and when they must go. Time is the
 * fixture's manual clock, which stands still until a test advances it, so elapsed times can be
 * compared exactly.
 */
#include <gtest/gtest.h>

#include "DataFixture.h"
#include "data/ExpressionEngine.h"

namespace vexo {
namespace {

using testing::DataMemoryTest;
using testing::MemoryDevice;

// Evaluates the text, records a failure with the engine's message if that does not work, and
// returns the value. EXPECT is used because the fatal ASSERT form cannot stand in a function that
// returns a value, so the caller goes on after a failure.
double eval(const std::string& text) {
    double v = 0;
    std::string error;
    EXPECT_TRUE(evaluateExpressionText(text, v, &error)) << text << ": " << error;
    return v;
}

class DataBlockTest : public DataMemoryTest {};

TEST_F(DataBlockTest, ItemsAreFoundAndRefusedByExactName) {
    auto block = makeBlock("B");
    EXPECT_GT(block->addData("IN_CYCLE", BOOL, 1, 1, false, "", 1000, 1, ""), 0);
    EXPECT_GT(block->addData("CYCLE", BOOL, 1, 1, false, "", 1000, 1, ""), 0)
        << "a name contained in an earlier name is a different item";
    // The name alone decides: a second CYCLE is refused although its type differs, and the count
    // below stays at 2.
    EXPECT_EQ(block->addData("CYCLE", WORD, 1, 1, false, "", 1000, 1, ""), -1);
    EXPECT_EQ(block->getData("CYCLE")->getName(), "CYCLE");
    EXPECT_EQ(block->getData("IN_CYCLE")->getName(), "IN_CYCLE");
    EXPECT_EQ(block->getData("CYC"), nullptr);
    EXPECT_EQ(block->getDataCount(), 2);
    // Valid indexes run from 0 to count - 1; anything outside gives null.
    EXPECT_EQ(block->getDataAt(-1), nullptr);
    EXPECT_EQ(block->getDataAt(2), nullptr);
    EXPECT_EQ(block->getDataAt(1)->getName(), "CYCLE");
}

TEST_F(DataBlockTest, SizeGrowsByTheDeviceTypeSize) {
    // This device reports size 1 for every type, which leaves only the count rules visible in the
    // sums below.
    auto dev = newDevice("020", 1);
    auto block = makeBlock("B", dev);
    EXPECT_EQ(block->addData("S", STRING, 1, 10, false, "", 1000, 1, ""), 12) << "count + 2 for STRING";
    // addData returns the size of the whole block, not of the new item. An INTERNAL_VARIABLE takes
    // no room on the device, so the total stays at 12.
    EXPECT_EQ(block->addData("I", INTERNAL_VARIABLE, 1, 5, false, "", 1000, 1, ""), 12);
    EXPECT_EQ(block->addData("Z", WORD, 1, 0, false, "", 1000, 1, ""), 13) << "count 0 becomes 1";
    EXPECT_EQ(block->getData("Z")->getCount(), 1);
    auto internal = makeBlock("C");  // internal size rule: WORD 16
    // Two values of 16 each. The fixture's default device uses the internal type sizes.
    EXPECT_EQ(internal->addData("W", WORD, 1, 2, false, "", 1000, 1, ""), 32);
}

// Sizes are checked before anything is built: an item above the upper bound, or one
// that would carry the block's size past the int range, is refused, not wrapped.
TEST_F(DataBlockTest, HugeSizesAreRefusedNotWrapped) {
    struct Case {
        int typeSize;
        int count;
        int expected;   // the block's new size, or -1
    };
    // Both the count and the product of count and type size are limited. The second row shows why
    // wrapping matters: 32 x 1073741824 is 2 to the power 35, which would become 0 in 32-bit
    // arithmetic and look like a valid size.
    const Case cases[] = {
        {1, 200000000, -1},                   // above the bound
        {32, 1073741824, -1},                 // a DWORD of that many values
        {1, kMaxItemCount, kMaxItemCount},    // at the bound
        {40000, kMaxItemCount, -1},           // beyond the int range in device units
        {30000, kMaxItemCount, 30000 * kMaxItemCount},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.typeSize) + " x " + std::to_string(c.count));
        auto block = makeBlock("B", newDevice("020", c.typeSize));
        EXPECT_EQ(block->addData("A", ARRAY, 1, c.count, false, "", 1000, 1, ""), c.expected);
        // A refused item must leave no trace: it cannot be found by name, and the block keeps its
        // size of 0.
        EXPECT_EQ(block->getData("A") != nullptr, c.expected >= 0);
        EXPECT_EQ(block->getSize(), c.expected >= 0 ? c.expected : 0);
    }
    auto block = makeBlock("B", newDevice("020", 30000));
    // Each of the first two items fits by itself, but their sum does not fit an int. The refusal
    // of B must leave the total untouched, so the small item C is still accepted and adds exactly
    // 30000.
    ASSERT_GT(block->addData("A", WORD, 1, kMaxItemCount, false, "", 1000, 1, ""), 0);
    EXPECT_EQ(block->addData("B", WORD, 1, kMaxItemCount, false, "", 1000, 1, ""), -1) << "the sum passes the range";
    EXPECT_EQ(block->addData("C", WORD, 1, 1, false, "", 1000, 1, ""), 30000 * kMaxItemCount + 30000);
}

TEST_F(DataBlockTest, BlockVariablesAndInvalidNames) {
    auto block = makeBlock("B");
    block->addData("X", WORD, 1, 1, false, "", 1000, 1, "");
    DataManager::getInstance()->addDataBlock(block);
    block->setModified();
    EXPECT_EQ(eval("B.IS_MODIFIED"), 1.0);
    EXPECT_EQ(eval("B.X.LAST_VALUE"), 0.0);

    // A '-' cannot be part of a variable name, since an expression would read it as a minus sign.
    // The item variable of block M-1 is registered with a dot in its place, as M.1.X.
    auto odd = makeBlock("M-1");
    odd->addData("X", WORD, 1, 1, false, "", 1000, 1, "");
    DataManager::getInstance()->addDataBlock(odd);
    EXPECT_FALSE(SymbolTable::symbolExists("M-1.LAST_SENDED"));
    EXPECT_TRUE(SymbolTable::symbolExists("M.1.X"));
}

TEST_F(DataBlockTest, LastSendedCountsMillisecondsSinceThePublication) {
    auto block = makeBlock("B");
    DataManager::getInstance()->addDataBlock(block);
    block->markSent();
    // markSent notes the moment and updateLastSended works out the time since then. The manual
    // clock has not moved in between, so the result is exactly 0.
    block->updateLastSended();
    EXPECT_EQ(block->getLastSended(), 0.0);
    DataClock::advance(std::chrono::milliseconds(1500));
    block->updateLastSended();
    EXPECT_EQ(eval("B.LAST_SENDED"), 1500.0);
}

TEST_F(DataBlockTest, SendConditions) {
    auto queue = useQueue();
    // Being non-zero is not enough: 2 and 0.999 both count as not met. An unknown variable and a
    // broken expression count as not met too, and they are reported to the queue.
    const std::pair<const char*, bool> cases[] = {
        {"", false}, {"1", true}, {"2", false}, {"0.999", false}, {"B.LAST_SENDED >= 0", true},
        {"B.NOPE > 1", false}, {"1 +", false}};
    auto block = makeBlock("B");
    DataManager::getInstance()->addDataBlock(block);
    for (const auto& [text, met] : cases) {
        block->setSendCondition(text);
        EXPECT_EQ(block->evaluateSendCondition(), met) << text;
    }
    EXPECT_EQ(queue->getQueueSize(), 1) << "the two failures within 3 s give one report";
    EXPECT_NE(queue->front().find(";B;"), std::string::npos);
}

TEST_F(DataBlockTest, ExecutionTimeItemsInSystem) {
    // The setting must be on before createSystemBlock runs, and the system block must exist before
    // the blocks below are built, because building a block is what adds its execution-time item.
    ConfigManager::getInstance()->setSystemDatablockActive(true);
    auto& data = *DataManager::getInstance();
    data.createSystemBlock();
    auto system = data.getSystemDataBlock();
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->getData("DATABLOCK.SYSTEM.EXECUTION_TIME"), nullptr) << "SYSTEM has none for itself";
    auto a = std::make_shared<DataBlock>("A", "12", "A", 0, device);
    auto b = std::make_shared<DataBlock>("B", "12", "B", 0, device);
    // A and B share db 12 and therefore one item, so the count is taken after both. Only C, with
    // db 13, adds another.
    const int before = system->getDataCount();
    auto c = std::make_shared<DataBlock>("C", "13", "C", 0, device);
    EXPECT_EQ(system->getDataCount(), before + 1) << "blocks with the same db share one item";
    auto item = system->getData("DATABLOCK.12.EXECUTION_TIME");
    ASSERT_NE(item, nullptr);
    DataClock::advance(std::chrono::milliseconds(250));
    a->updateExecutionTime();
    EXPECT_EQ(item->getDWord(), 250u);
    DataClock::advance(std::chrono::milliseconds(40));
    // Each block measures from its own start and the shared item shows the latest update. B was
    // built when the clock stood at 0 and now stands at 250 + 40 = 290.
    b->updateExecutionTime();
    EXPECT_EQ(item->getDWord(), 290u);
}

TEST_F(DataBlockTest, SubmitRecordsTheBlockWithItsDevice) {
    auto block = makeBlock("B");
    block->submitToDevice();
    // The device now holds the block while the block holds the device. The fixture's TearDown
    // empties this list to end the cycle.
    auto changed = device->getChangedBlocks();
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0], block);
}

TEST_F(DataBlockTest, BlockDroppedBeforeRegistrationLeavesNoVariable) {
    {
        // The block is never passed to addDataBlock, so its own destruction at the end of this
        // scope has to remove the names.
        auto block = makeBlock("GONE");
        block->addData("X", WORD, 1, 1, false, "", 1000, 1, "");
        EXPECT_TRUE(SymbolTable::symbolExists("GONE.X"));
    }
    EXPECT_FALSE(SymbolTable::symbolExists("GONE.X"));
    EXPECT_FALSE(SymbolTable::symbolExists("GONE.LAST_SENDED"));
    double v;
    // An assignment to the old name must be refused as well, so that no expression reaches an item
    // that is gone.
    EXPECT_FALSE(evaluateExpressionText("GONE.X := 5", v));
}

// An item's variables follow the block name they were registered under, whether that
// is the name of its own block or another one, and leave with the item or the block.
TEST_F(DataBlockTest, ItemVariablesMoveToTheNameTheyAreRegisteredUnder) {
    auto block = makeBlock("OWN");
    block->addData("X", WORD, 1, 1, false, "", 1000, 1, "");
    auto x = block->getData("X");
    ASSERT_TRUE(SymbolTable::symbolExists("OWN.X"));
    // Registering under another name moves the variables instead of adding a second set, and the
    // LAST_VALUE variable moves along.
    x->registerVariables("OTHER", false);
    EXPECT_FALSE(SymbolTable::symbolExists("OWN.X"));
    EXPECT_FALSE(SymbolTable::symbolExists("OWN.X.LAST_VALUE"));
    EXPECT_TRUE(SymbolTable::symbolExists("OTHER.X"));
    EXPECT_TRUE(SymbolTable::symbolExists("OTHER.X.LAST_VALUE"));
    x->registerVariables("OWN", false);
    EXPECT_FALSE(SymbolTable::symbolExists("OTHER.X"));
    EXPECT_TRUE(SymbolTable::symbolExists("OWN.X"));
    x->registerVariables("OTHER", false);
    // x still holds the item, so the item's destructor does not run here. The block has to take
    // the variables away, and it has to find them under OTHER, not under its own name.
    block.reset();   // the item outlives its block
    EXPECT_FALSE(SymbolTable::symbolExists("OTHER.X"));
    EXPECT_FALSE(SymbolTable::symbolExists("OWN.X"));

    {
        // Without a block, the item itself must remove its variables when it is destroyed.
        auto alone = std::make_shared<Data>(nullptr, "Y", DOUBLE, 1, 1, false, "");
        alone->registerVariables("SOLO", false);
        EXPECT_TRUE(SymbolTable::symbolExists("SOLO.Y"));
    }
    EXPECT_FALSE(SymbolTable::symbolExists("SOLO.Y"));
    EXPECT_FALSE(SymbolTable::symbolExists("SOLO.Y.LAST_VALUE"));
}

}  // namespace
}  // namespace vexo
