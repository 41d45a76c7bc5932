/*
 * Checks the in-memory queue without a link: order of messages, the size bound, removal by
 * identity and the duplicate test. The usual path is enqueue, then frontMessage, which gives text
 * and identity without removing anything, then dequeueMessage with that identity. The bound and
 * the serial number come from the shared configuration, so tests set them through config_ before
 * the call that depends on them.
 */
#include "link/QueueMemory.h"

#include <gtest/gtest.h>

#include "CommandTestFixture.h"
#include "link/CommandWsDebug.h"
#include "core/PackedText.h"
#include "link/CommandWsDevStat.h"
#include "link/QueueSQlite.h"
#include "support/TempDir.h"
#include "support/LogCapture.h"

namespace vexo {
namespace {

using test::LogCapture;

class QueueMemoryTest : public test::CommandTest {
protected:
    // Empties the queue from the front, so the returned vector shows the order in which messages
    // would be sent.
    std::vector<std::string> drain(QueueMemory& q) {
        std::vector<std::string> out;
        while (q.getQueueSize() > 0) {
            out.push_back(q.front());
            q.dequeue();
        }
        return out;
    }
};

TEST_F(QueueMemoryTest, KeepsOrderAndHandlesEmptyQueue) {
    QueueMemory q("001");
    EXPECT_EQ(q.front(), "");
    EXPECT_EQ(q.frontOfBatch(), "");
    EXPECT_FALSE(q.frontMessage());
    q.dequeue();  // nothing to remove
    EXPECT_TRUE(q.enqueue("a"));  // before open: kept
    EXPECT_EQ(q.open(), 0);
    EXPECT_TRUE(q.isOpen());
    q.enqueue("b;'c'");
    q.enqueue("c");
    EXPECT_EQ(q.getQueueSize(), 3);
    EXPECT_EQ(q.getLastMessageTime(), "");
    EXPECT_TRUE(q.isAvailable());
    EXPECT_EQ(drain(q), (std::vector<std::string>{"a", "b;'c'", "c"}));
    q.enqueue("x");
    // Closing discards what is still queued: "x" was never taken out, yet the size is 0
    // afterwards.
    q.close();
    EXPECT_FALSE(q.isOpen());
    EXPECT_EQ(q.getQueueSize(), 0);
}

TEST_F(QueueMemoryTest, RefusesEmptyMessages) {
    QueueMemory q("001");
    LogCapture log;
    EXPECT_FALSE(q.enqueue(""));
    EXPECT_TRUE(log.has(logERROR, "Enqueue Message EMPTY!"));
    EXPECT_EQ(q.getQueueSize(), 0);
}

TEST_F(QueueMemoryTest, BoundDropsTheOldestWithAWarning) {
    // Example for {1, 3, 3, "m1"}: the queue holds m0, m1 and m2 under a bound of 1. Enqueuing
    // "new" drops only m0, so the size stays 3 and m1 is in front. A bound of 0 still keeps the
    // newest message.
    struct Case { int maxQueue; int before; int after; std::string front; };
    // MAX_QUEUE lowered below the fill drops one per enqueue; negative sets no bound.
    for (const auto& c : {Case{5, 5, 5, "m1"}, Case{1, 3, 3, "m1"}, Case{0, 1, 1, "new"},
                          Case{1, 1, 1, "new"}, Case{10, 20, 20, "m1"}, Case{-1, 7, 8, "m0"},
                          Case{500, 499, 500, "m0"}}) {
        SCOPED_TRACE(c.maxQueue);
        config_->setMaxQueue(c.maxQueue);
        QueueMemory q("001");
        // The explicit bound of -1 lets the fill exceed MAX_QUEUE, which plain enqueue would not
        // allow.
        for (int i = 0; i < c.before; ++i) q.enqueueBounded("m" + std::to_string(i), -1);
        LogCapture log;
        q.enqueue("new");
        EXPECT_EQ(q.getQueueSize(), c.after);
        EXPECT_EQ(q.front(), c.front);
        // An unchanged size after an enqueue means that one old message made room for the new one.
        const bool dropped = c.after == c.before;
        EXPECT_EQ(log.contains("oldest message dropped"), dropped);
    }
}

TEST_F(QueueMemoryTest, DequeueOfAnIdentityRemovesOnlyThatMessage) {
    config_->setMaxQueue(3);
    QueueMemory q("001");
    q.enqueue("a");
    q.enqueue("b");
    const auto inFlight = q.frontMessage();
    ASSERT_TRUE(inFlight);
    EXPECT_EQ(inFlight->text, "a");
    q.enqueue("c");
    q.enqueue("d");  // full: "a", the message in flight, is dropped
    EXPECT_FALSE(q.dequeueMessage(inFlight->id));  // its acknowledgement removes nothing
    EXPECT_EQ(drain(q), (std::vector<std::string>{"b", "c", "d"}));
    q.enqueue("e");
    const auto e = q.frontMessage();
    // Identities keep rising after drops and removals, so an old one cannot match a later message.
    EXPECT_GT(e->id, inFlight->id);
    EXPECT_TRUE(q.dequeueMessage(e->id));
    EXPECT_FALSE(q.dequeueMessage(e->id));
}

TEST_F(QueueMemoryTest, IdentityOfAReplacedQueueNamesNothingInItsSuccessor) {
    // A new configuration replaces queue "001" while a message of the old queue
    // awaits its acknowledgement; the late acknowledgement reaches the new queue.
    QueueMemory old("001");
    old.enqueue("sent");
    const auto inFlight = old.frontMessage();
    ASSERT_TRUE(inFlight);
    QueueMemory fresh("001");
    // If every queue numbered its messages from the same start, this message would share the
    // identity of "sent" and be removed unsent by the late acknowledgement.
    fresh.enqueue("not sent yet");
    EXPECT_FALSE(fresh.dequeueMessage(inFlight->id));
    test::TempDir dir;
    QueueSQlite stored("001", dir.file("q.db"));
    // The same must hold when the successor is an SQLite queue, whose identities belong to rows of
    // a new file.
    ASSERT_EQ(stored.open(), 0);
    stored.enqueue("not sent either");
    EXPECT_FALSE(stored.dequeueMessage(inFlight->id));
    EXPECT_EQ(fresh.front(), "not sent yet");
    EXPECT_EQ(stored.front(), "not sent either");
}

TEST_F(QueueMemoryTest, DuplicateTestComparesWordSerialField1AndField3) {
    QueueMemory q("001");
    q.enqueue(CommandWsDevStat("007", true, "x").getMessage());
    q.enqueue(CommandWsDebug("002", "boom").getMessage());
    // The serial must directly follow the word. Here "4" stands in its place and GW0001 comes one
    // piece later, so the ALARM question below finds nothing.
    q.enqueue("ALARM 4;GW0001;a;b;");
    q.enqueue("DEVSTAT GW0001;008;t");  // fewer than four pieces
    config_->setSerialNumber("GW0001");
    EXPECT_TRUE(q.isWSMessageInQueue("DEVSTAT", "007", "%", "1"));
    EXPECT_FALSE(q.isWSMessageInQueue("DEVSTAT", "007", "%", "0"));
    EXPECT_FALSE(q.isWSMessageInQueue("DEVSTAT", "008", "%", "t"));
    EXPECT_TRUE(q.isWSMessageInQueue("DEBUG", "002", "%", packString("boom")));
    // The bare prefix does not count as the packed text: this queue compares field 3 whole.
    EXPECT_FALSE(q.isWSMessageInQueue("DEBUG", "002", "%", "VEXOSTR_"));
    EXPECT_FALSE(q.isWSMessageInQueue("ALARM", "GW0001", "%", "b"));
    // The serial is taken from the configuration when the question is asked, so messages stored
    // under GW0001 no longer match.
    config_->setSerialNumber("GW0002");
    EXPECT_FALSE(q.isWSMessageInQueue("DEVSTAT", "007", "%", "1"));
}

}  // namespace
}  // namespace vexo
