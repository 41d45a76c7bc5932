// The memory section: built-in blocks first, then the configured blocks, items and
// bits with their conversions.
#include <climits>

#include "SettingsTestSupport.h"
#include "admin/SystemManager.h"
#include "data/Data.h"
#include "data/DataBlock.h"
#include "data/DataManager.h"
#include <pugixml.hpp>

namespace vexo {
namespace {

using test::LogCapture;

class SettingsMemoryTest : public test::SettingsTestBase {
protected:
    void TearDown() override {
        DataManager::getInstance()->clearDataBlocks();
        SettingsTestBase::TearDown();
    }
};

TEST_F(SettingsMemoryTest, BlocksItemsAndBitsAreReadWithTheirConversions) {
    SystemManager::getInstance()->setOnline(true);  // the link is up while reloading
    useFixture("memory.xml");
    LogCapture log;
    ASSERT_TRUE(settings->load());
    auto dm = DataManager::getInstance();

    // Built-in blocks (when their devices are part of the build), with the online
    // flag carried into the new SYSTEM block.
    auto sys = dm->getSystemDataBlock();
    const bool builtins = DeviceManager::getInstance()->getDevice("000") != nullptr;
    if (builtins) {
        ASSERT_TRUE(sys);
        ASSERT_TRUE(sys->getData("IS_ONLINE"));
        EXPECT_TRUE(sys->getData("IS_ONLINE")->getBit(0));
        EXPECT_TRUE(dm->getDataBlock("ALARMS"));
        EXPECT_TRUE(dm->getDataBlock("T0"));
    }

    auto b1 = dm->getDataBlock("B1");
    ASSERT_TRUE(b1);
    EXPECT_TRUE(b1->isWritable());
    EXPECT_TRUE(b1->hasHistory());
    EXPECT_EQ(b1->getSendCondition(), "B1.LAST_SENDED>=1000");
    EXPECT_EQ(b1->getDb(), "B1");  // no db: the id
    EXPECT_EQ(b1->getDataCount(), 5);  // "Bool" skipped with its bit
    EXPECT_FALSE(b1->getData("SKIPPED"));

    auto a = b1->getData("A");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->getCount(), 1);
    EXPECT_EQ(a->getBitEndian(), 1);

    auto bits = b1->getData("BITS");
    ASSERT_TRUE(bits);
    EXPECT_EQ(bits->getCount(), 1);  // "abc": logged, then raised to 1
    EXPECT_TRUE(log.contains("invalid stoi argument value abc invalid_argument on size element on DATA"));
    EXPECT_EQ(bits->getBitEndian(), 1);  // only "LSB" gives 0
    EXPECT_FALSE(bits->isCompressed());  // only "true"
    EXPECT_EQ(bits->getMillis(), INT_MAX);  // clamped, not cut to its low bits
    EXPECT_EQ(bits->getIndex(), 3);
    struct BitCase {
        const char* name;
        int position;
        bool forcedValue, forced, input1, input2;
    };
    for (const BitCase& c : {BitCase{"T1", 1, false, false, false, false},
                             BitCase{"T2", 2, true, true, true, false},
                             BitCase{"T3", 0, true, false, false, false},
                             BitCase{"T4", 0, false, false, false, true}}) {
        auto bit = bits->getDataBit(c.name);
        ASSERT_TRUE(bit) << c.name;
        EXPECT_EQ(bit->getPosition(), c.position) << c.name;
        EXPECT_EQ(bit->getForcedValue(), c.forcedValue) << c.name;
        EXPECT_EQ(bit->isForced(), c.forced) << c.name;
        EXPECT_EQ(bit->isInputType1(), c.input1) << c.name;
        EXPECT_EQ(bit->isInputType2(), c.input2) << c.name;
    }

    auto s = b1->getData("S");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->getCount(), 10);
    EXPECT_EQ(s->getBitEndian(), 0);
    EXPECT_TRUE(s->isCompressed());
    EXPECT_EQ(b1->getData("N")->getMillis(), -5);
    EXPECT_EQ(b1->getData("Z")->getCount(), 1);  // size 0 raised to 1

    EXPECT_FALSE(dm->getDataBlock("B2"));  // unknown device: skipped, reading goes on
    auto b3 = dm->getDataBlock("B3");
    ASSERT_TRUE(b3);
    EXPECT_FALSE(b3->isWritable());  // "w"
    auto b4 = dm->getDataBlock("B4");
    ASSERT_TRUE(b4);
    EXPECT_FALSE(b4->isWritable());  // "RW"
    EXPECT_EQ(b4->getDb(), "DB7");

    // A block without any known item is not built, so it leaves no execution-time
    // item behind in the SYSTEM block.
    EXPECT_FALSE(dm->getDataBlock("B5"));
    if (builtins) {
        EXPECT_TRUE(sys->getData("DATABLOCK.B1.EXECUTION_TIME"));
        EXPECT_FALSE(sys->getData("DATABLOCK.B5.EXECUTION_TIME"));
    }
}

TEST_F(SettingsMemoryTest, ReadingTheSectionAgainReplacesEveryBlock) {
    useFixture("memory.xml");
    ASSERT_TRUE(settings->load());
    auto dm = DataManager::getInstance();
    auto oldB1 = dm->getDataBlock("B1");
    ConfigManager::getInstance()->setAlarmsCount(0);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string("<settings><memory/></settings>"));
    ASSERT_TRUE(settings->readMemorySection(doc));
    EXPECT_FALSE(dm->getDataBlock("B1"));
    EXPECT_FALSE(dm->getDataBlock("ALARMS"));
    if (DeviceManager::getInstance()->getDevice("000")) {
        EXPECT_TRUE(dm->getSystemDataBlock());  // built-ins still follow the keys
        EXPECT_TRUE(dm->getDataBlock("T0"));
    }
}

// The attributes of an item are found in any order, and of a repeated attribute the
// first one counts.
TEST_F(SettingsMemoryTest, ItemAttributesInAnyOrderAndTheFirstOfARepeatedOneCounts) {
    useFixture("memory.xml");
    ASSERT_TRUE(settings->load());
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(
        R"(<settings><memory><datablock id="R1" name="R1" device="050">)"
        R"(<data index="4" description="d" millis="250" expression="R1.Q + 1" compress="true" bitendian="LSB")"
        R"( size="3" name="Q" type="WORD" name="OTHER" size="9" type="BOOL" index="8" millis="9"/>)"
        R"(<data name="P" type="DWORD"/></datablock></memory></settings>)"));
    ASSERT_TRUE(settings->readMemorySection(doc));
    auto block = DataManager::getInstance()->getDataBlock("R1");
    ASSERT_TRUE(block);
    EXPECT_EQ(block->getDataCount(), 2);
    EXPECT_FALSE(block->getData("OTHER"));
    auto q = block->getData("Q");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->getType(), WORD);
    EXPECT_EQ(q->getCount(), 3);
    EXPECT_EQ(q->getBitEndian(), 0);
    EXPECT_TRUE(q->isCompressed());
    EXPECT_EQ(q->getMillis(), 250);
    EXPECT_EQ(q->getIndex(), 4);
    EXPECT_EQ(q->getDescription(), "d");
    EXPECT_EQ(q->getExpression(), "R1.Q + 1");
    auto p = block->getData("P");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->getType(), DWORD);
    EXPECT_EQ(p->getBitEndian(), 1);
    EXPECT_FALSE(p->isCompressed());
}

// Item sizes that would overflow a block's size or take gigabytes: the whole settings
// are refused with one ERROR line naming the item's size, before any device, queue or
// block is built. Sizes at the bounds still load.
TEST_F(SettingsMemoryTest, ItemSizesBeyondTheirBoundsAreRefusedBeforeAnythingIsBuilt) {
    struct Case {
        const char* device;
        const char* type;
        std::string size;
        int items;
        std::string line;  // empty: the settings load
    };
    const std::string total = std::to_string(Settings::kMaxTotalItemCount);
    const int itemsAtTotal = static_cast<int>(Settings::kMaxTotalItemCount / kMaxItemCount);
    const std::string atBound = std::to_string(kMaxItemCount);
    const Case cases[] = {
        {"GenericDevice", "DWORD", "200000000", 1,
         "Data X0 of block B1: size 200000000 refused (allowed up to 65536); the settings are not loaded"},
        {"GenericDevice", "INT", "99999999999999999999", 1,
         "Data X0 of block B1: size 99999999999999999999 refused (allowed up to 65536); the settings are not loaded"},
        {"ModBusDevice", "DWORD", "1073741824", 1,
         "Data X0 of block B1: size 1073741824 refused (allowed up to 65536); the settings are not loaded"},
        {"ModBusDevice", "DWORD", atBound, 3, ""},
        {"GenericDevice", "ARRAY", "1000000000", 1,
         "Data X0 of block B1: size 1000000000 refused (allowed up to 65536); the settings are not loaded"},
        {"GenericDevice", "ARRAY", atBound, itemsAtTotal, ""},
        {"GenericDevice", "ARRAY", atBound, itemsAtTotal + 1,
         "Data X" + std::to_string(itemsAtTotal) + " of block B1: size 65536 refused (the sizes of all items add up to more than " +
             total + "); the settings are not loaded"},
    };
    auto data = DataManager::getInstance();
    for (const auto& c : cases) {
        std::string items;
        for (int i = 0; i < c.items; ++i)
            items += "<data type=\"" + std::string(c.type) + "\" name=\"X" + std::to_string(i) + "\" size=\"" +
                     c.size + "\"/>";
        test::writeFileText(path(), "<settings><devices><device type=\"" + std::string(c.device) +
                                        "\" id=\"050\"/></devices><queues><queue type=\"QueueMemory\" key=\"001\"/>"
                                        "</queues><memory><datablock id=\"B1\" name=\"B1\" device=\"050\">" +
                                        items + "</datablock></memory></settings>");
        LogCapture log;
        const bool loaded = settings->load();
        EXPECT_EQ(loaded, c.line.empty()) << c.type << " " << c.size << " x" << c.items;
        if (c.line.empty()) {
            auto block = data->getDataBlock("B1");
            ASSERT_TRUE(block);
            EXPECT_EQ(block->getDataCount(), c.items);
        } else {
            EXPECT_TRUE(log.has(logERROR, c.line)) << c.line;
            EXPECT_FALSE(DeviceManager::getInstance()->getDevice("050"));
            EXPECT_FALSE(QueueManager::getInstance()->getQueue("001"));
            EXPECT_FALSE(data->getDataBlock("B1"));
        }
        DeviceManager::getInstance()->stopAll(false);
        QueueManager::getInstance()->closeAll();
        data->clearDataBlocks();
    }
}

}  // namespace
}  // namespace vexo
