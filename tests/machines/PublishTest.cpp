// The publish pass (IDevice's default tick) over real data blocks and queue "001".
#include <gtest/gtest.h>

#include "DeviceTestSupport.h"
#include "FakeDevices.h"
#include "core/ConfigManager.h"
#include "data/DataBlock.h"
#include "data/DataClock.h"
#include "data/DataManager.h"
#include "link/QueueMemory.h"
#include "link/QueueSQlite.h"
#include "support/TempDir.h"

using namespace vexo;
using namespace vexo::testing;
using namespace std::chrono_literals;

namespace {

// A device that publishes with the default tick and writes by clearing the flag.
class PublishingDevice : public RecordingDevice {
public:
    using RecordingDevice::RecordingDevice;
    // Qualified call to the default tick, so the publish pass runs in the test's own thread,
    // exactly when a test calls tick(), whatever RecordingDevice does in its override.
    void tick() override { IDevice::tick(); }
    // Counts the call and clears the flag, which lets a test tell a block the write pass has
    // handled from one that was only published.
    int writeRegisters(std::shared_ptr<DataBlock> block) override {
        ++writes;
        block->clearModified();
        return 0;
    }
    int writes = 0;
    bool writesToMachine() const override { return machine; }
    // What writesToMachine answers. It decides whether publishing a writable block may clear its
    // modified flag, or must leave it for the write pass.
    bool machine = true;
};

class PublishTest : public ::testing::Test {
protected:
    // Time stands still until a test advances it, so the limits of the send period can be checked
    // to the millisecond. The clock is set before the device is built, so that any time the device
    // takes comes from the manual clock.
    void SetUp() override {
        ConfigManager::getInstance()->resetToDefaults();
        DataManager::getInstance()->clearDataBlocks();
        DataClock::setManual(DataClock::SteadyTime(std::chrono::hours(1000)), 1700000000);
        device = std::make_shared<PublishingDevice>("020");
    }
    // The manual clock is static state shared by the whole process; left in place, it would freeze
    // time for the tests that run afterwards.
    void TearDown() override {
        DataManager::getInstance()->clearDataBlocks();
        DataClock::useRealClocks();
    }
    // The block is registered with the DataManager because conditions look up blocks by id and the
    // write pass goes through the manager. It has one WORD item, V.
    std::shared_ptr<DataBlock> block(const std::string& id, const std::string& condition = "",
                                     bool writable = false) {
        auto b = std::make_shared<DataBlock>(id, id, id, 0, device);
        b->setSendCondition(condition);
        b->setWritable(writable ? 1 : 0);
        b->addData("V", WORD, 1, 1, false, "", 1000, 1, "");
        DataManager::getInstance()->addDataBlock(b);
        return b;
    }
    // Changes the block's value the way a device read does.
    void change(const std::shared_ptr<DataBlock>& b, uint16_t v) {
        b->getData("V")->setWord(v);
        b->setModified();
        device->notifyChanged(b);
    }
    // Ids of the DB and HIS messages in queue order, so a test can check order as well as count.
    // Other kinds of message are ignored.
    std::vector<std::string> dbBlockIds() {
        std::vector<std::string> ids;
        for (const auto& m : q.messages())
            if (m.rfind("DB ", 0) == 0 || m.rfind("HIS ", 0) == 0) ids.push_back(fields(m)[1]);
        return ids;
    }

    MainQueue q;
    std::shared_ptr<PublishingDevice> device;
};

}  // namespace

// The condition must give exactly 1: "2" is not enough, and an empty condition sends nothing in
// this mode. The fifth case gets the id B4, as n counts from 0, so its condition reads its own
// value, the 7 just set.
TEST_F(PublishTest, ModeZeroSendsOnlyWhenTheConditionIsExactlyOne) {
    struct Case {
        std::string condition;
        bool sent;
    } cases[] = {{"", false}, {"2", false}, {"0", false}, {"1", true}, {"B4.V == 7", true}};
    int n = 0;
    for (const auto& c : cases) {
        auto b = block("B" + std::to_string(n++), c.condition);
        change(b, 7);
        q.clear();
        // All cases share one device, so each needs another full period before its pass is due.
        DataClock::advance(1s);
        device->tick();
        EXPECT_EQ(dbBlockIds().size(), c.sent ? 1u : 0u) << "condition '" << c.condition << "'";
        // A skipped block is dropped from the set and keeps its modified flag.
        EXPECT_TRUE(device->getChangedBlocks().empty());
        EXPECT_EQ(b->isModified(), !c.sent);
    }
}

// Mode 1 needs no condition. The blocks are recorded as B2, B1, H9 but leave as B1, B2, H9, and B2
// carries its latest value, 2.
TEST_F(PublishTest, ModeOneSendsEveryRecordedBlockOnceInIdOrder) {
    ConfigManager::getInstance()->setMode(1);
    auto b2 = block("B2");
    auto b1 = block("B1");
    auto his = block("H9");
    his->setHistory(true);
    change(b2, 1);
    change(b1, 1);
    change(b2, 2);  // two changes within one period: one message
    change(his, 5);
    DataClock::advance(999ms);
    device->tick();  // not yet due
    EXPECT_TRUE(q.messages().empty());
    // 999 ms + 1 ms completes the one-second period. It also shows that the early tick did not
    // restart the period, or this one would not be due either.
    DataClock::advance(1ms);
    device->tick();
    auto msgs = q.messages();
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(fields(msgs[0])[1], "B1");
    EXPECT_EQ(fields(msgs[1])[1], "B2");
    EXPECT_EQ(fields(msgs[1])[2], "2");
    EXPECT_EQ(msgs[2].rfind("HIS ", 0), 0u);
    EXPECT_FALSE(b1->isModified());
    EXPECT_FALSE(b2->isModified());
    EXPECT_EQ(b1->getLastSended(), 0.0);
    // Nothing recorded: the next due pass sends nothing.
    q.clear();
    DataClock::advance(5s);
    device->tick();
    EXPECT_TRUE(q.messages().empty());
}

// Without a queue the recorded block stays in the set, and three changes still make one entry. The
// message is built from the value at sending time, hence "3" and not "1".
TEST_F(PublishTest, BlocksRecordedWithoutQueueArePublishedOnceWhenItAppears) {
    ConfigManager::getInstance()->setMode(1);
    auto b = block("B1");
    QueueManager::getInstance()->removeQueue("001");
    for (int i = 0; i < 3; ++i) {
        change(b, uint16_t(i + 1));
        DataClock::advance(2s);
        device->tick();
    }
    EXPECT_EQ(device->getChangedBlocks().size(), 1u);
    QueueManager::getInstance()->addQueue("001", q.queue());
    // No time is advanced here: the passes that found no queue did not use up the period, so the
    // block goes out at once.
    device->tick();
    EXPECT_EQ(dbBlockIds(), std::vector<std::string>{"B1"});
    EXPECT_EQ(fields(q.messages()[0])[2], "3");
}

// The clock never moves in this test, so the second message shows that a period of zero makes
// every tick due.
TEST_F(PublishTest, MinSecToSendZeroPublishesOnEveryTick) {
    ConfigManager::getInstance()->setMode(1);
    ConfigManager::getInstance()->setMinSecToSend(0);
    auto b = block("B1");
    change(b, 1);
    device->tick();
    change(b, 2);
    device->tick();
    EXPECT_EQ(dbBlockIds().size(), 2u);
}

TEST_F(PublishTest, BlockNamedVexoIsNeverRecorded) {
    ConfigManager::getInstance()->setMode(1);
    auto board = std::make_shared<DataBlock>("VEXO", "VEXO", "VEXO", 0, device);
    device->notifyChanged(board);
    EXPECT_TRUE(device->getChangedBlocks().empty());
}

// The modified flag also marks a pending machine write. Publishing must leave it set on a writable
// block, otherwise the write pass would skip the block and the value 42 would never reach the
// machine.
TEST_F(PublishTest, PublishedWritableBlockKeepsItsPendingMachineWrite) {
    ConfigManager::getInstance()->setMode(1);
    auto w = block("W1", "", true);
    // An expression (or the server) changed the writable block: the write pass of the
    // next 10 ms turn has not run yet when the publish pass sends the block.
    change(w, 42);
    DataClock::advance(1s);
    device->tick();
    EXPECT_EQ(dbBlockIds(), std::vector<std::string>{"W1"});
    EXPECT_TRUE(w->isModified()) << "the machine write must still be pending";
    DataManager::getInstance()->writeRegisters();
    EXPECT_EQ(device->writes, 1);
    EXPECT_FALSE(w->isModified());
}

TEST_F(PublishTest, PublishedWritableBlockOfADeviceWithoutMachineIsNoLongerModified) {
    ConfigManager::getInstance()->setMode(1);
    device->machine = false;
    auto w = block("W1", "", true);
    change(w, 42);
    DataClock::advance(1s);
    device->tick();
    EXPECT_EQ(dbBlockIds(), std::vector<std::string>{"W1"});
    EXPECT_FALSE(w->isModified()) << "nothing can stay pending without a machine";
}

// Recorded as B3, B1, B2 and read back sorted, which shows that the order comes from the pass and
// survives the store.
TEST_F(PublishTest, OnePassReachesAnSQLiteQueueWholeAndInIdOrder) {
    ConfigManager::getInstance()->setMode(1);
    // Declared before the store so that it is destroyed after it, when the database file is no
    // longer in use.
    test::TempDir dir;
    auto store = std::make_shared<QueueSQlite>("001", dir.file("q.db"));
    ASSERT_EQ(store->open(), 0);
    QueueManager::getInstance()->removeQueue("001");
    QueueManager::getInstance()->addQueue("001", store);
    std::vector<std::shared_ptr<DataBlock>> blocks;
    for (const char* id : {"B3", "B1", "B2"}) {
        blocks.push_back(block(id));
        change(blocks.back(), 9);
    }
    DataClock::advance(1s);
    device->tick();
    EXPECT_EQ(store->getQueueSize(), 3);
    std::vector<std::string> ids;
    while (auto m = store->frontMessage()) {
        ids.push_back(fields(m->text)[1]);
        store->dequeueMessage(m->id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"B1", "B2", "B3"}));
    for (const auto& b : blocks) EXPECT_FALSE(b->isModified());
    QueueManager::getInstance()->removeQueue("001");
    store->close();
}

// B1 stands at 3000 ms before the pass and drops to 0 when it is sent. B2's condition holds only
// if it is evaluated after that; checking all conditions first would see 3000 and hold B2 back.
TEST_F(PublishTest, ABlockSentEarlierInThePassCountsAsSentForTheConditionsAfterIt) {
    auto first = block("B1", "1");
    auto second = block("B2", "B1.LAST_SENDED == 0");
    DataClock::advance(3s);
    first->updateLastSended();
    ASSERT_EQ(first->getLastSended(), 3000.0);
    change(first, 1);
    change(second, 2);
    device->tick();
    EXPECT_EQ(dbBlockIds(), (std::vector<std::string>{"B1", "B2"}));
}

namespace {
// Queue "001" that takes only the first message of each list it is given.
class FirstOnlyQueue : public QueueMemory {
public:
    using QueueMemory::QueueMemory;
    // The return value is how many messages were taken, counted from the front of the list; the
    // publish pass relies on it to know which blocks were sent.
    std::size_t enqueueAll(const std::vector<std::string>& messages) override {
        return messages.empty() ? 0 : (enqueue(messages.front()) ? 1 : 0);
    }
};
}  // namespace

// The queue takes one of two messages, so B1 is finished while B2 keeps its 4000 ms, its flag and
// its place in the changed set. The next due pass sends B2 without a new change.
TEST_F(PublishTest, ABlockWhoseMessageTheQueueRefusedIsNotCountedAsSentAndGoesNextPass) {
    ConfigManager::getInstance()->setMode(1);
    auto partial = std::make_shared<FirstOnlyQueue>("001");
    partial->open();
    QueueManager::getInstance()->removeQueue("001");
    QueueManager::getInstance()->addQueue("001", partial);
    auto b1 = block("B1");
    auto b2 = block("B2");
    DataClock::advance(4s);
    b1->updateLastSended();
    b2->updateLastSended();
    change(b1, 1);
    change(b2, 2);
    device->tick();
    EXPECT_EQ(partial->getQueueSize(), 1);
    EXPECT_EQ(b1->getLastSended(), 0.0);
    EXPECT_EQ(b2->getLastSended(), 4000.0) << "not sent, so not marked sent";
    EXPECT_TRUE(b2->isModified());
    ASSERT_EQ(device->getChangedBlocks().size(), 1u);
    EXPECT_EQ(device->getChangedBlocks()[0], b2);
    DataClock::advance(1s);
    device->tick();
    ASSERT_EQ(partial->getQueueSize(), 2);
    partial->dequeue();
    EXPECT_EQ(fields(partial->front())[1], "B2");
    EXPECT_FALSE(b2->isModified());
    QueueManager::getInstance()->removeQueue("001");
}
