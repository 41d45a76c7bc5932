/*
 * Drives a registry that maps names to shared queues: adding, looking up, opening, closing and
 * removing by name. Memory queues serve as the entries, and a subclass whose open fails shows that
 * one bad queue does not keep another from opening. Log lines are checked through a LogCapture,
 * which has to exist before the call that writes them.
 */
#include "link/QueueManager.h"

#include <gtest/gtest.h>

#include "link/QueueMemory.h"
#include "support/LogCapture.h"

namespace vexo {
namespace {

using test::LogCapture;

// Its open returns -1 without calling the base, so the open flag stays false.
class FailingQueue : public QueueMemory {
public:
    using QueueMemory::QueueMemory;
    int open() override { return -1; }
};

TEST(QueueManagerTest, RegistryKeepsTheFirstQueueOfAName) {
    QueueManager m;
    auto first = std::make_shared<QueueMemory>("001");
    EXPECT_TRUE(m.addQueue("001", first));
    EXPECT_FALSE(m.addQueue("001", std::make_shared<QueueMemory>("001")));
    // The default queue also takes the name "001", so it is refused while that name is in use and
    // accepted after the removal below.
    EXPECT_FALSE(m.addDefaultMemoryQueue());
    EXPECT_EQ(m.getQueue("001"), first);
    EXPECT_FALSE(m.getQueue("002"));
    EXPECT_EQ(m.removeQueue("001"), 0);
    EXPECT_FALSE(m.getQueue("001"));
    EXPECT_TRUE(m.addDefaultMemoryQueue());
    ASSERT_TRUE(m.getQueue("001"));
    EXPECT_EQ(m.getQueue("001")->getName(), "001");
}

TEST(QueueManagerTest, OpenAllOpensEveryQueueAndLogsFailures) {
    QueueManager m;
    auto good = std::make_shared<QueueMemory>("001");
    auto bad = std::make_shared<FailingQueue>("002");
    m.addQueue("001", good);
    m.addQueue("002", bad);
    LogCapture log;
    m.openAll();
    EXPECT_TRUE(good->isOpen());
    EXPECT_FALSE(bad->isOpen());
    EXPECT_TRUE(m.isOpened("001"));
    EXPECT_FALSE(m.isOpened("002"));
    EXPECT_TRUE(log.has(logINFO, "QueueManager: connected to 001"));
    EXPECT_TRUE(log.has(logERROR, "QueueManager: error connecting to 002"));
    EXPECT_EQ(m.open("nope"), -1);
    EXPECT_EQ(m.open(std::shared_ptr<IQueue>()), -1);
    EXPECT_EQ(m.open("002"), 0);  // its own failure shows in its open flag
}

TEST(QueueManagerTest, CloseAllEmptiesTheRegistryButHeldQueuesStillWork) {
    QueueManager m;
    m.closeAll();  // empty registry: nothing happens
    m.addDefaultMemoryQueue();
    m.openAll();
    // This shared pointer keeps the queue alive once closeAll has dropped the registry's own
    // reference.
    auto held = m.getQueue("001");
    LogCapture log;
    m.closeAll();
    EXPECT_TRUE(log.has(logINFO, "QueueManager: closed connection 001"));
    EXPECT_FALSE(m.getQueue("001"));
    EXPECT_FALSE(held->isOpen());
    EXPECT_TRUE(held->enqueue("late"));
    EXPECT_EQ(held->front(), "late");
    EXPECT_EQ(m.close("001"), -1);
}

}  // namespace
}  // namespace vexo
