// Faults of the queue store, made on real SQLite files: a damaged file, a full
// store, removals the file refuses, the file deleted under the open queue; and
// the texts every queue hands to the link (valid UTF-8, set aside for good).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "CommandTestFixture.h"
#include "link/QueueMemory.h"
#include "link/QueueSQlite.h"
#include "machines/SQliteDevice.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace vexo {
namespace {

using test::LogCapture;

// Makes a real queue file fail in a chosen way and checks that messages survive it, in order and
// without repeats. A test opens a QueueSQlite on q.db in its own temporary directory, then causes
// the fault through the queue's own connection, through a second one or on the file itself. It
// then lifts the fault or carries on, and reads the messages back with drain, often through a
// second queue object on the same path, which can know just what reached the file. The last two
// tests leave faults aside and hold QueueMemory and QueueSQlite to the same rules on text encoding
// and set-aside messages.
class QueueFaultTest : public test::CommandTest {
protected:
    std::string path() const { return dir_.file("q.db"); }
    // Runs SQL on the file through a connection of its own, like an operator's shell.
    void rawExec(const std::string& sql) {
        sqlite3* db = nullptr;
        // A failed ASSERT returns from this helper only; the calling test runs on with the failure
        // recorded.
        ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    // Takes messages the way the link does, front first and acknowledged by id, so the result
    // shows delivery order. The queue is empty afterwards, and the loop ends only if removals take
    // effect.
    static std::vector<std::string> drain(IQueue& q) {
        std::vector<std::string> out;
        while (auto m = q.frontMessage()) {
            out.push_back(m->text);
            EXPECT_TRUE(q.dequeueMessage(m->id));
        }
        return out;
    }
    // Log lines at ERROR level that contain the text.
    static int errorLines(const LogCapture& log, const std::string& text) {
        // The comparison adds 0 or 1, so a line counts once however often the text occurs in it.
        int n = 0;
        for (const auto& line : log.lines())
            n += line.find("ERROR: ") != std::string::npos && line.find(text) != std::string::npos;
        return n;
    }
    // No page more than the file has now: the store is full, until storeHasRoom.
    static void fillStore(QueueSQlite& q) {
        const std::string pages = q.getDevice()->query("PRAGMA page_count;").begin()->second;
        q.getDevice()->query("PRAGMA max_page_count=" + pages + ";");
    }
    // Raising the limit is not enough by itself: retryStoreNow makes the next attempt due at once.
    // The tests then enqueue something more before they expect the held count to be 0.
    static void storeHasRoom(QueueSQlite& q) {
        q.getDevice()->query("PRAGMA max_page_count=1073741823;");
        q.retryStoreNow();
    }
    // Matches at position 0 only, so a name with the prefix further in is not counted. Directory
    // order is unspecified, so callers should rely on the number of names, not their order.
    std::vector<std::string> filesStartingWith(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(prefix, 0) == 0) out.push_back(name);
        }
        return out;
    }
    // googletest builds a new fixture object for each test, so no queue file carries over from one
    // test to the next.
    test::TempDir dir_;
};

TEST_F(QueueFaultTest, DamagedFileIsMovedAsideAtOpenAndANewOneTakesMessages) {
    {
        QueueSQlite q("001", path());
        ASSERT_EQ(q.open(), 0);
        // 300 texts of 112 characters make 33600 bytes, more than eight pages of 4096, so the page
        // overwritten below lies well inside the file.
        for (int i = 0; i < 300; ++i) ASSERT_TRUE(q.enqueue("DB GW0001;B;" + std::string(100, 'x')));
        q.close();  // the journal is written back into the file
    }
    // A page in the middle of the file overwritten, as a failing card leaves it.
    {
        std::FILE* f = std::fopen(path().c_str(), "r+b");
        ASSERT_TRUE(f);
        // Skips three pages, so bytes 12288 to 16383 are overwritten and the file header in the
        // first page stays intact.
        ASSERT_EQ(std::fseek(f, 3 * 4096, SEEK_SET), 0);
        for (int i = 0; i < 4096; ++i) std::fputc(0x55, f);
        std::fclose(f);
    }
    // Created after the first queue is gone, so the counts below cover the reopening alone.
    LogCapture log;
    QueueSQlite q("001", path());
    EXPECT_TRUE(q.isAvailable()) << "the header is sound; the damage shows at open";
    ASSERT_EQ(q.open(), 0);
    EXPECT_EQ(errorLines(log, "QueueSQlite 001: " + path() + " is damaged ("), 1);
    EXPECT_TRUE(log.contains(", a new queue file is started"));
    const auto aside = filesStartingWith("q.db.damaged-");
    ASSERT_EQ(aside.size(), 1u) << "kept for an operator";

    // The new file starts empty: the 300 messages stay in the file moved aside and are not carried
    // over.
    EXPECT_EQ(q.getQueueSize(), 0);
    EXPECT_TRUE(q.enqueue("DB GW0001;NEW;1"));
    EXPECT_EQ(drain(q), std::vector<std::string>{"DB GW0001;NEW;1"});
    q.close();
    QueueSQlite again("001", path());
    ASSERT_EQ(again.open(), 0);
    EXPECT_EQ(filesStartingWith("q.db.damaged-").size(), 1u) << "the new file is sound";
}

TEST_F(QueueFaultTest, FullStoreHoldsMessagesInMemoryInOrderUntilItTakesThemAgain) {
    LogCapture log;
    QueueSQlite q("001", path());
    ASSERT_EQ(q.open(), 0);
    ASSERT_TRUE(q.enqueue("first"));
    fillStore(q);
    std::vector<std::string> sent = {"first"};
    for (int i = 0; i < 20; ++i) {
        // With about 2000 characters a text, no more than two fit in a page of 4096 bytes, so the
        // store refuses after a few at the latest. The first ones may still find room, hence the
        // check for more than 0 held rather than exactly 20.
        sent.push_back("ALARM GW0001;" + std::to_string(i) + ";" + std::string(2000, 'a'));
        ASSERT_TRUE(q.enqueue(sent.back())) << "taken, not dropped";
    }
    EXPECT_GT(q.heldInMemory(), 0);
    EXPECT_EQ(errorLines(log, "database or disk is full"), 1) << "one ERROR line for the outage";
    // The size covers both places: 1 message stored before the limit and 20 after it make 21,
    // wherever each one is kept.
    EXPECT_EQ(q.getQueueSize(), 21);

    // The store takes messages again: the held ones are stored, in order, before a new one.
    storeHasRoom(q);
    sent.push_back("last");
    ASSERT_TRUE(q.enqueue("last"));
    EXPECT_EQ(q.heldInMemory(), 0);
    EXPECT_TRUE(log.contains("QueueSQlite 001: the store works again"));
    q.close();
    QueueSQlite again("001", path());  // all of it is in the file
    ASSERT_EQ(again.open(), 0);
    EXPECT_EQ(drain(again), sent);
}

TEST_F(QueueFaultTest, ListThatTheFullStoreRefusesIsHeldWholeAndStoredOnceInOrder) {
    LogCapture log;
    QueueSQlite q("001", path());
    ASSERT_EQ(q.open(), 0);
    ASSERT_TRUE(q.enqueue("first"));
    fillStore(q);
    // The list fills the store part way: the rows already inserted go back with the
    // transaction, so each message is kept exactly once.
    std::vector<std::string> list;
    // Eight texts of 1513 characters come to 12104 bytes, about three pages, so the list cannot go
    // into the room left.
    for (int i = 0; i < 8; ++i) list.push_back("DB GW0001;B" + std::to_string(i) + ";" + std::string(1500, 'v'));
    // The return value counts messages taken, and those held in memory count as taken.
    EXPECT_EQ(q.enqueueAll(list), list.size());
    EXPECT_EQ(q.heldInMemory(), static_cast<int>(list.size()));
    // "first" in the file and the eight held ones.
    EXPECT_EQ(q.getQueueSize(), 9);

    storeHasRoom(q);
    EXPECT_EQ(q.enqueueAll({"after-1", "after-2"}), 2u);
    EXPECT_EQ(q.heldInMemory(), 0);
    q.close();
    QueueSQlite again("001", path());
    ASSERT_EQ(again.open(), 0);
    std::vector<std::string> expected{"first"};
    expected.insert(expected.end(), list.begin(), list.end());
    expected.push_back("after-1");
    expected.push_back("after-2");
    EXPECT_EQ(drain(again), expected);
}

// An id handed out while the message was in memory must still name it after the move into the
// file, because the acknowledgement may arrive after that move.
TEST_F(QueueFaultTest, HeldMessageInFlightWhenStoredIsRemovedByItsAcknowledgement) {
    QueueSQlite q("001", path());
    ASSERT_EQ(q.open(), 0);
    // The trigger is part of the file's schema, so it also stops inserts made by the queue's
    // connection. Unlike the page limit, it refuses even a short text.
    rawExec("CREATE TRIGGER full BEFORE INSERT ON WS_MSG BEGIN SELECT RAISE(FAIL, 'store refuses'); END;");
    ASSERT_TRUE(q.enqueue("held"));
    const auto inFlight = q.frontMessage();  // sent from memory
    ASSERT_TRUE(inFlight);
    EXPECT_EQ(inFlight->text, "held");
    rawExec("DROP TRIGGER full;");
    q.retryStoreNow();
    ASSERT_TRUE(q.enqueue("next"));  // stores "held" first
    EXPECT_EQ(q.heldInMemory(), 0);
    EXPECT_TRUE(q.dequeueMessage(inFlight->id)) << "the acknowledgement finds it in the file";
    EXPECT_EQ(drain(q), std::vector<std::string>{"next"});
}

TEST_F(QueueFaultTest, CloseStoresHeldMessagesOrSaysItCouldNot) {
    LogCapture log;
    QueueSQlite q("001", path());
    ASSERT_EQ(q.open(), 0);
    rawExec("CREATE TRIGGER full BEFORE INSERT ON WS_MSG BEGIN SELECT RAISE(FAIL, 'store refuses'); END;");
    ASSERT_TRUE(q.enqueue("kept"));
    q.close();
    EXPECT_EQ(errorLines(log, "QueueSQlite 001: closed with 1 message(s) kept in memory, not stored"), 1);
    rawExec("DROP TRIGGER full;");
    // The same object is reopened on purpose: the message that was not stored lives in its memory,
    // and a new QueueSQlite could not bring it back.
    ASSERT_EQ(q.open(), 0);
    q.close();  // the store takes it now
    EXPECT_EQ(q.heldInMemory(), 0);
    QueueSQlite again("001", path());
    ASSERT_EQ(again.open(), 0);
    EXPECT_EQ(drain(again), std::vector<std::string>{"kept"});
}

TEST_F(QueueFaultTest, FailedRemovalIsNeverOfferedAgainAndIsDoneOnceTheStoreWorks) {
    LogCapture log;
    QueueSQlite q("001", path());
    ASSERT_EQ(q.open(), 0);
    for (const char* m : {"a", "b", "c"}) ASSERT_TRUE(q.enqueue(m));
    rawExec("CREATE TRIGGER keep BEFORE DELETE ON WS_MSG BEGIN SELECT RAISE(FAIL, 'removal refused'); END;");
    for (const char* expected : {"a", "b"}) {
        const auto m = q.frontMessage();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->text, expected) << "an acknowledged message is not offered again";
        EXPECT_TRUE(q.dequeueMessage(m->id));
        q.retryStoreNow();  // the removal is due now
        // The size goes from 3 to 2 after "a" and to 1 after "b", although the file still holds
        // all three rows. Wrapping "a" in std::string compares the characters, not the pointers.
        EXPECT_EQ(q.getQueueSize(), expected == std::string("a") ? 2 : 1);
    }
    EXPECT_EQ(errorLines(log, "removal refused"), 1) << "one ERROR line for the outage";

    rawExec("DROP TRIGGER keep;");
    q.retryStoreNow();
    EXPECT_EQ(q.getQueueSize(), 1);
    // getQueueSize already leaves out removals still to be done, so only counting the rows shows
    // that "a" and "b" have left the file.
    EXPECT_EQ(q.getDevice()->query("SELECT COUNT(*) AS N FROM WS_MSG;")["N"], "1");
    EXPECT_EQ(drain(q), std::vector<std::string>{"c"});
}

TEST_F(QueueFaultTest, DeletedFileIsReportedAndANewOneKeepsTheQueuedMessages) {
    LogCapture log;
    QueueSQlite q("001", path());
    ASSERT_EQ(q.open(), 0);
    ASSERT_TRUE(q.enqueue("a"));
    ASSERT_TRUE(q.enqueue("b"));
    // Unlinking takes away the names only; the queue's open descriptors still reach the old data,
    // which is how "a" and "b" can be carried over. The side files may not exist, so the result is
    // ignored.
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path() + suffix).c_str());
    q.retryStoreNow();
    ASSERT_TRUE(q.enqueue("c"));
    EXPECT_EQ(errorLines(log, "the queue file " + path() + " was deleted or replaced; a new one takes over 2 queued message(s)"), 1);
    EXPECT_EQ(q.getQueueSize(), 3);
    ASSERT_TRUE(std::filesystem::exists(path()));
    // Opens by path while q is still open, so it reads the new file and not the unlinked one.
    QueueSQlite reader("001", path());  // what a restart finds
    ASSERT_EQ(reader.open(), 0);
    EXPECT_EQ(drain(reader), (std::vector<std::string>{"a", "b", "c"}));
}

// A byte that is not valid UTF-8 comes out as the character with that code: FF becomes C3 BF and
// E9 becomes C3 A9, while the C3 A9 already in the text passes unchanged.
TEST_F(QueueFaultTest, EveryQueueHandsOutUtf8AndFindsTextsByTheirRawFields) {
    std::vector<std::shared_ptr<IQueue>> queues = {std::make_shared<QueueMemory>("001"),
                                                   std::make_shared<QueueSQlite>("001", path())};
    for (auto& q : queues) {
        SCOPED_TRACE(dynamic_cast<QueueMemory*>(q.get()) ? "memory" : "sqlite");
        ASSERT_EQ(q->open(), 0);
        // A device id and a debug text with bytes that are not UTF-8.
        ASSERT_TRUE(q->enqueue("DEVSTAT GW0001;\xFF" "07;t;1;x"));
        ASSERT_TRUE(q->enqueue("DEBUG GW0001;002;t;caf\xE9 \xC3\xA9"));
        // Lookups take the bytes as they were enqueued, not as they are handed out; "%" matches
        // the third field, here "t". The literal is split because the digits 07 would otherwise be
        // read as part of the hex escape.
        EXPECT_TRUE(q->isWSMessageInQueue("DEVSTAT", "\xFF" "07", "%", "1"));
        EXPECT_TRUE(q->isWSMessageInQueue("DEBUG", "002", "%", "caf\xE9 \xC3\xA9"));
        EXPECT_EQ(drain(*q), (std::vector<std::string>{"DEVSTAT GW0001;\xC3\xBF" "07;t;1;x",
                                                        "DEBUG GW0001;002;t;caf\xC3\xA9 \xC3\xA9"}));
    }
}

TEST_F(QueueFaultTest, MessageSetAsideLeavesTheQueueAndIsKeptForGood) {
    {
        QueueMemory q("001");
        q.enqueue("poison");
        q.enqueue("next");
        const auto m = q.frontMessage();
        EXPECT_TRUE(q.setAside(m->id));
        // The id no longer names a queued message, so a second call reports false and adds no
        // second copy.
        EXPECT_FALSE(q.setAside(m->id));
        EXPECT_EQ(q.setAsideMessages().size(), 1u);
        EXPECT_EQ(q.front(), "next");
    }
    {
        QueueSQlite q("001", path());
        ASSERT_EQ(q.open(), 0);
        q.enqueue("poison");
        q.enqueue("next");
        const auto m = q.frontMessage();
        EXPECT_TRUE(q.setAside(m->id));
        EXPECT_FALSE(q.setAside(m->id));
        EXPECT_EQ(q.getQueueSize(), 1);
        EXPECT_EQ(q.front(), "next");
    }
    QueueSQlite again("001", path());
    ASSERT_EQ(again.open(), 0);
    const auto row = again.getDevice()->query("SELECT ID, MSG FROM WS_MSG_REFUSED;");
    // The map is const, so at() is used; it throws if the column is absent, which fails the test.
    EXPECT_EQ(row.at("MSG"), "poison");
    EXPECT_EQ(drain(again), std::vector<std::string>{"next"});
}

}  // namespace
}  // namespace vexo
