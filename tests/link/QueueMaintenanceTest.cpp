// Maintenance counter values in the SQLite queue's store, and the server's SDMAN reset.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "CommandTestFixture.h"
#include "data/Maintenance.h"
#include "data/MaintenanceManager.h"
#include "link/CommandWsMaintenanceSetDataOK.h"
#include "link/QueueManager.h"
#include "link/QueueMemory.h"
#include "link/QueueSQlite.h"
#include "machines/SQliteDevice.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace vexo {
namespace {

using test::LogCapture;

// Follows maintenance counter values into the store and back, and the server command that resets
// them. The first fixture writes values through one QueueSQlite and reads them through another on
// the same file, with QueueMemory as the contrast that stores nothing. SdmanTest puts one counter
// and a memory queue into the process-wide managers, parses command texts and checks the command
// id, the counter, the log and the queued answer.
class QueueMaintenanceTest : public test::CommandTest {
protected:
    // Counts through a queue of its own on the same file, so it sees what was stored rather than
    // another object's state. COUNT gives a row even when nothing matches, so stoi has a number to
    // read.
    int rows(const std::string& id) {
        QueueSQlite q("001", dir_.file("m.db"));
        q.open();
        return std::stoi(q.getDevice()->query("SELECT COUNT(*) AS N FROM MAINTENANCE WHERE ID=?;", {id})["N"]);
    }
    test::TempDir dir_;
};

TEST_F(QueueMaintenanceTest, ValuesAreStoredAndLoadedWhileTheQueueIsClosed) {
    auto counter = std::make_shared<Maintenance>("M1", Maintenance::TYPE_EVENT, 100, 0);
    auto fresh = std::make_shared<Maintenance>("M2", Maintenance::TYPE_EVENT, 100, 0);
    {
        QueueSQlite q("001", dir_.file("m.db"));
        q.initMaintenance(counter);  // before openAll, as the settings loader does
        // A repeated call must not add a second row; rows("M1") below expects 1.
        q.initMaintenance(counter);
        // The store calls work on a closed queue and leave both queue and device closed.
        EXPECT_FALSE(q.isOpen());
        EXPECT_FALSE(q.getDevice()->isOpen());
        EXPECT_TRUE(q.saveMaintenance("M1", 12.5));
        EXPECT_TRUE(q.saveMaintenance("NOROW", 3));  // no row is created for it
    }
    EXPECT_EQ(rows("M1"), 1);
    EXPECT_EQ(rows("NOROW"), 0);
    QueueSQlite q("001", dir_.file("m.db"));
    q.loadMaintenance(counter);
    EXPECT_DOUBLE_EQ(counter->getValue(), 12.5);
    // Starts from 7 so that the 0 expected below must come from the load.
    fresh->setValue(7);
    LogCapture log(logWARNING);
    q.loadMaintenance(fresh);  // no row: 0, and no error line
    EXPECT_DOUBLE_EQ(fresh->getValue(), 0);
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_EQ(log.size(), 0u) << log.lines().front();
    EXPECT_FALSE(q.isOpen());
}

TEST_F(QueueMaintenanceTest, MemoryQueueKeepsNoValues) {
    auto counter = std::make_shared<Maintenance>("M1", Maintenance::TYPE_EVENT, 100, 0);
    counter->setValue(4);
    QueueMemory q("001");
    q.initMaintenance(counter);
    EXPECT_TRUE(q.saveMaintenance("M1", 9));
    q.loadMaintenance(counter);
    // Still 4: the save reported success but kept nothing, and the load leaves the counter alone,
    // where the SQLite queue sets 0 for a missing row.
    EXPECT_DOUBLE_EQ(counter->getValue(), 4);
}

class SdmanTest : public test::CommandTest {
protected:
    void SetUp() override {
        // The managers are process-wide, so they are emptied here as well as in TearDown;
        // otherwise queues or counters of another test could show through.
        CommandTest::SetUp();
        QueueManager::getInstance()->closeAll();
        queue_ = std::make_shared<QueueMemory>("001");
        QueueManager::getInstance()->addQueue("001", queue_);
        MaintenanceManager::getInstance()->clear();
        MaintenanceManager::getInstance()->addMaintenance("M1", Maintenance::TYPE_EVENT, 100, 0);
        counter_ = MaintenanceManager::getInstance()->getMaintenance("M1");
        // Not 0, so a reset can be told from a command that changed nothing.
        counter_->setValue(42);
    }
    void TearDown() override {
        MaintenanceManager::getInstance()->clear();
        QueueManager::getInstance()->closeAll();
        CommandTest::TearDown();
    }
    // Uses up the queue: messages are removed up to and including the match, so a later call sees
    // only what followed it.
    bool queued(const std::string& text) {
        for (int i = queue_->getQueueSize(); i > 0; --i) {
            const std::string m = queue_->front();
            queue_->dequeue();
            if (m == text) return true;
        }
        return false;
    }
    std::shared_ptr<QueueMemory> queue_;
    std::shared_ptr<Maintenance> counter_;
};

TEST_F(SdmanTest, ResetOnOneOnlyForThisGatewayAndAKnownCounter) {
    struct Case { std::string text; std::int32_t id; double value; std::string error; };
    // The cases share one counter, so their order matters: the one that resets it to 0 comes last,
    // and the others expect the 42 from SetUp. A final field of 0 is accepted as a command but
    // changes nothing.
    for (const auto& c : {Case{"SDMAN;GW0001;M1;0", CommandWsId::SDMAN, 42, ""},
                          Case{"SDMAN;OTHER;M1;1", CommandWsId::NONE, 42,
                               "MAINTENANCE SET DATA INVALID SERIAL NUMBER: OTHER"},
                          Case{"SDMAN;GW0001;NOPE;1", CommandWsId::NONE, 42, "MAINTENANCE Invalid ID: NOPE"},
                          Case{"SDMAN;GW0001;M1", CommandWsId::NONE, 42, "SDMAN refused"},
                          Case{"SDMAN;GW0001;M1;1", CommandWsId::SDMAN, 0, ""}}) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        auto command = ParseCommand(c.text);
        // A refused text still gives a command object; the id NONE marks the refusal.
        ASSERT_TRUE(command);
        EXPECT_EQ(command->getCommandId(), c.id);
        EXPECT_DOUBLE_EQ(counter_->getValue(), c.value);
        if (!c.error.empty()) {
            EXPECT_TRUE(log.contains(c.error));
        }
    }
    EXPECT_TRUE(queued(CommandWsMaintenanceSetDataOK("M1").getMessage()));
}

}  // namespace
}  // namespace vexo
