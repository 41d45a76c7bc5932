// The main loop's read pass over generic blocks followed by the device's publish pass:
// LAST_SENDED and the execution times it refreshes, what it records for publication,
// across publish-mode switches, reloads and blocks added while the gateway runs.
#include <gtest/gtest.h>

#include "DeviceTestSupport.h"
#include "core/ConfigManager.h"
#include "data/DataBlock.h"
#include "data/DataClock.h"
#include "data/DataManager.h"
#include "data/ExpressionEngine.h"
#include "machines/DeviceManager.h"
#include "machines/GenericDevice.h"

using namespace vexo;
using namespace vexo::testing;
using namespace std::chrono_literals;

namespace {

class GenericReadPassTest : public ::testing::Test {
protected:
    void SetUp() override {
        config->resetToDefaults();
        config->setMinSecToSend(0);
        data.clearDataBlocks();
        DataClock::setManual(DataClock::SteadyTime(std::chrono::hours(1000)), 1700000000);
        device = std::make_shared<GenericDevice>("020");
        device->connect();
    }
    void TearDown() override {
        device->clearChangedBlocks();
        data.clearDataBlocks();
        for (const auto& d : DeviceManager::getInstance()->getDevices())
            DeviceManager::getInstance()->unregisterDevice(d);
        config->setSystemDatablockActive(false);
        DataClock::useRealClocks();
    }
    std::shared_ptr<DataBlock> block(const std::string& id, const std::string& condition = "", int writable = 0) {
        auto b = std::make_shared<DataBlock>(id, id, id, 0, device);
        b->setSendCondition(condition);
        b->setWritable(writable);
        b->addData("V", WORD, 1, 1, false, "", 1000, 1, "");
        data.addDataBlock(b);
        return b;
    }
    // One main-loop cycle as the program runs it after `step`: the read pass, then the
    // device's publish pass (the next cycle's tick; nothing happens between them).
    void cycle(std::chrono::milliseconds step) {
        DataClock::advance(step);
        data.readRegisters();
        device->tick();
    }
    // Block ids of the DB messages queued since the last call.
    std::vector<std::string> published() {
        std::vector<std::string> ids;
        const auto all = q.messages("DB");
        for (std::size_t i = seen; i < all.size(); ++i) ids.push_back(fields(all[i])[1]);
        seen = all.size();
        return ids;
    }
    static std::vector<std::string> ids(const std::vector<std::shared_ptr<DataBlock>>& blocks) {
        std::vector<std::string> out;
        for (const auto& b : blocks) out.push_back(b->getId());
        return out;
    }
    static double variable(const std::string& name) {
        double v = -1;
        EXPECT_TRUE(evaluateExpressionText(name, v)) << name;
        return v;
    }
    uint32_t executionTime(const std::string& db) {
        auto item = data.getSystemDataBlock()->getData("DATABLOCK." + db + ".EXECUTION_TIME");
        return item ? item->getDWord() : 9999;
    }

    std::shared_ptr<ConfigManager> config = ConfigManager::getInstance();
    DataManager& data = *DataManager::getInstance();
    MainQueue q;
    std::size_t seen = 0;
    std::shared_ptr<GenericDevice> device;
};

}  // namespace

// Nothing changes between the passes: a send condition on LAST_SENDED is met once its
// time has passed; a block without a condition is never published in mode 0; a
// writable block is not read outside mode 1 and keeps LAST_SENDED at 0, so its
// condition, true as such, never publishes it. In mode 1 every read block is published
// once per pass, in id order.
TEST_F(GenericReadPassTest, SendConditionOnLastSendedIsMetAfterItsTimeWithNothingChanging) {
    config->setMode(0);
    auto a = block("A", "A.LAST_SENDED>=300");
    auto b = block("B");
    auto w = block("W", "W.LAST_SENDED>=0", 1);
    struct Step {
        double lastSended;       // A's LAST_SENDED after the read pass
        bool published;          // A published by the pass that follows
    };
    const Step steps[] = {{100, false}, {200, false}, {300, true}, {100, false}, {200, false}, {300, true}};
    double sinceStart = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.lastSended);
        DataClock::advance(100ms);
        sinceStart += 100;
        data.readRegisters();
        EXPECT_EQ(a->getLastSended(), s.lastSended);
        EXPECT_EQ(variable("A.LAST_SENDED"), s.lastSended) << "as an expression sees it";
        EXPECT_EQ(b->getLastSended(), sinceStart) << "B is read and never published";
        EXPECT_EQ(w->getLastSended(), 0) << "a block the pass skips";
        EXPECT_EQ(ids(device->getChangedBlocks()), (std::vector<std::string>{"A", "B"}));
        device->tick();
        EXPECT_EQ(published(), s.published ? std::vector<std::string>{"A"} : std::vector<std::string>{});
        EXPECT_TRUE(device->getChangedBlocks().empty()) << "blocks whose condition is not met are not retried";
    }

    config->setMode(1);
    cycle(100ms);
    EXPECT_EQ(published(), (std::vector<std::string>{"A", "B", "W"}));
    EXPECT_EQ(a->getLastSended(), 0);
    cycle(100ms);
    EXPECT_EQ(published(), (std::vector<std::string>{"A", "B", "W"}));
}

// While the publish period holds the records back, every block a pass read stays
// recorded, also after a switch of the publish mode changed which blocks the passes
// read; the publication then sends each once, in id order.
TEST_F(GenericReadPassTest, RecordsOfEarlierPassesSurviveAModeSwitchUntilPublished) {
    config->setMinSecToSend(10);
    auto a = block("A");
    auto w = block("W", "", 1);
    auto b = block("B");
    config->setMode(1);
    cycle(100ms);
    config->setMode(0);
    cycle(100ms);
    EXPECT_EQ(published(), std::vector<std::string>{});
    EXPECT_EQ(ids(device->getChangedBlocks()), (std::vector<std::string>{"A", "B", "W"}));
    config->setMode(1);
    DataClock::advance(10s);
    device->tick();
    EXPECT_EQ(published(), (std::vector<std::string>{"A", "B", "W"}));
    EXPECT_TRUE(device->getChangedBlocks().empty());
}

// A received configuration replaces a block and adds another while the main loop runs:
// the next pass reads and records the new blocks only, with their own timing.
TEST_F(GenericReadPassTest, ReplacedAndAddedBlocksAreReadAndRecordedByTheNextPass) {
    config->setSystemDatablockActive(true);
    data.createSystemBlock();
    config->setMode(1);
    config->setMinSecToSend(10);
    auto a = block("A");
    cycle(100ms);
    EXPECT_EQ(executionTime("A"), 100u);

    auto a2 = std::make_shared<DataBlock>("A", "A", "A", 0, device);
    a2->addData("V", WORD, 1, 1, false, "", 1000, 1, "");
    data.addDataBlock(a2);
    auto c = block("C");
    EXPECT_EQ(ids(device->getChangedBlocks()), std::vector<std::string>{"A"});
    cycle(40ms);
    const auto recorded = device->getChangedBlocks();
    ASSERT_EQ(ids(recorded), (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(recorded[0], a2) << "the block that took the id's place";
    EXPECT_EQ(executionTime("A"), 40u) << "since the new block was made";
    EXPECT_EQ(executionTime("C"), 40u);
    EXPECT_EQ(a->getLastSended(), 100) << "the replaced block is no longer read";
    EXPECT_EQ(variable("C.LAST_SENDED"), 40);

    a2->getData("V")->setWord(7);
    DataClock::advance(10s);
    device->tick();
    EXPECT_EQ(published(), (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(a2->getLastSended(), 0) << "the new block was published";
}

// The execution time of a block is the time since the end of its previous read or
// write, whatever passes skipped it, and a write in between is not mistaken for the
// value a read stored before.
TEST_F(GenericReadPassTest, ExecutionTimeAfterSkippedPassesAndWrites) {
    config->setSystemDatablockActive(true);
    data.createSystemBlock();
    auto w = block("W", "", 1);
    w->setModified();
    config->setMode(0);
    cycle(100ms);
    cycle(100ms);
    EXPECT_EQ(executionTime("W"), 0u) << "not read outside mode 1";
    config->setMode(1);
    cycle(100ms);
    EXPECT_EQ(executionTime("W"), 300u) << "since the block was made";
    DataClock::advance(30ms);
    w->setModified();        // published in mode 1, which cleared the mark
    data.writeRegisters();   // the generic device writes nothing and keeps the block modified
    EXPECT_EQ(executionTime("W"), 30u);
    cycle(300ms);
    EXPECT_EQ(executionTime("W"), 300u) << "the same figure as two reads ago, stored again";
    cycle(300ms);
    EXPECT_EQ(executionTime("W"), 300u);
    config->setMode(0);
    cycle(500ms);
    config->setMode(1);
    cycle(200ms);
    EXPECT_EQ(executionTime("W"), 700u);
}

// An item expression added to a block the passes already read makes the pass evaluate
// it from then on.
TEST_F(GenericReadPassTest, AnItemExpressionAddedLaterIsEvaluatedByThePass) {
    config->setMode(0);
    auto g = block("G");
    cycle(100ms);
    EXPECT_FALSE(g->isModified());
    g->addData("X", WORD, 1, 1, false, "40 + 2", 100, 1, "");
    cycle(100ms);
    EXPECT_EQ(g->getData("X")->getWord(), 42);
    EXPECT_TRUE(g->isModified());
    EXPECT_EQ(variable("G.X"), 42);
}
