/*
 * Checks the queue that keeps its messages as rows of WS_MSG in an SQLite file, and the
 * SQliteDevice it works through. Most tests open a queue on a file in a temporary directory,
 * change it through the queue or through a second connection, and compare size, front and
 * remaining texts. An open queue keeps one connection, while a closed one makes a connection for
 * each operation. Messages leave in row order, and removal names the row, so a late
 * acknowledgement cannot hit another message.
 */
#include "link/QueueSQlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <regex>

#include "CommandTestFixture.h"
#include "core/Paths.h"
#include "link/CommandWsDevStat.h"
#include "machines/SQliteDevice.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace vexo {
namespace {

using test::LogCapture;

// Each test gets a fixture object of its own and so its own directory, which means path() names a
// file that does not exist yet when the test starts.
class QueueSQliteTest : public test::CommandTest {
protected:
    std::string path() const { return dir_.file("q.db"); }
    // Runs SQL on the file through a connection of its own, like an operator's shell.
    void rawExec(const std::string& sql) {
        // The queue is not told about these changes and has to notice them itself. A failed ASSERT
        // here leaves only this helper, and the calling test goes on.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    // Takes messages out the way the link does: read the front with its identity, then remove
    // exactly that row. A null front ends the loop.
    std::vector<std::string> drain(IQueue& q) {
        std::vector<std::string> out;
        while (auto m = q.frontMessage()) {
            out.push_back(m->text);
            EXPECT_TRUE(q.dequeueMessage(m->id));
        }
        return out;
    }
    test::TempDir dir_;
};

TEST_F(QueueSQliteTest, NewFileKeepsOrderAndReopenKeepsRows) {
    {
        QueueSQlite q("001", path());
        EXPECT_FALSE(q.isOpen());
        ASSERT_EQ(q.open(), 0);
        EXPECT_TRUE(q.isOpen());
        EXPECT_EQ(q.front(), "");
        EXPECT_EQ(q.getQueueSize(), 0);
        EXPECT_EQ(q.getLastMessageTime(), "");
        EXPECT_FALSE(q.frontMessage());
        // Quotes, semicolons, wildcards and line breaks must come back unchanged, so none of them
        // may act as SQL or as a separator.
        for (const std::string m : {"one", "it's;two", "50%_three\nline"}) EXPECT_TRUE(q.enqueue(m));
        EXPECT_EQ(q.front(), "one");
        q.dequeue();
        EXPECT_EQ(q.getQueueSize(), 2);
        q.close();
        EXPECT_FALSE(q.isOpen());
    }
    // A second object on the same path knows nothing of the first, so what it returns was read
    // from the file.
    QueueSQlite again("001", path());
    ASSERT_EQ(again.open(), 0);
    EXPECT_EQ(again.getQueueSize(), 2);
    EXPECT_EQ(drain(again), (std::vector<std::string>{"it's;two", "50%_three\nline"}));
}

TEST_F(QueueSQliteTest, ListIsStoredInOrderAndAnEmptyMessageEndsIt) {
    LogCapture log;
    QueueSQlite q("001", path());
    // Before the queue is open a list goes through a connection of its own.
    EXPECT_EQ(q.enqueueAll({"early-1", "early-2"}), 2u);
    ASSERT_EQ(q.open(), 0);
    EXPECT_EQ(q.enqueueAll({}), 0u);
    // The single byte E9 is not valid UTF-8. It is stored as the two bytes C3 A9, so a text can
    // come back longer than it went in.
    EXPECT_EQ(q.enqueueAll({"one", std::string("caf\xE9", 4), "three"}), 3u);
    // The result counts the messages stored before the empty one: "four" is kept, "never" is not
    // tried. Together with the 2 early and 3 later messages that makes 6.
    EXPECT_EQ(q.enqueueAll({"four", "", "never"}), 1u);
    EXPECT_TRUE(log.contains("Enqueue Message EMPTY!"));
    EXPECT_EQ(q.getQueueSize(), 6);
    q.close();
    QueueSQlite again("001", path());
    ASSERT_EQ(again.open(), 0);
    EXPECT_EQ(drain(again),
              (std::vector<std::string>{"early-1", "early-2", "one", "caf\xC3\xA9", "three", "four"}));
}

TEST_F(QueueSQliteTest, SizeFollowsOwnChangesAndThoseOfOtherConnections) {
    QueueSQlite q("001", path());
    ASSERT_EQ(q.open(), 0);
    q.enqueue("a");
    q.enqueue("b");
    EXPECT_EQ(q.getQueueSize(), 2);
    rawExec("INSERT INTO WS_MSG(MSG) VALUES('from the shell');");
    EXPECT_EQ(q.getQueueSize(), 3);
    // From 3 rows this leaves 2, and the refused empty message below must not raise the count
    // again.
    q.dequeue();
    EXPECT_FALSE(q.enqueue(""));
    EXPECT_EQ(q.getQueueSize(), 2);
    rawExec("DELETE FROM WS_MSG;");
    EXPECT_EQ(q.getQueueSize(), 0);
    q.dequeue();  // nothing left: the count stays 0
    EXPECT_EQ(q.getQueueSize(), 0);
    q.close();
    // This insert happens while the queue is closed, so neither the closed queue nor the reopened
    // one may answer with the size it knew before.
    rawExec("INSERT INTO WS_MSG(MSG) VALUES('x');");
    EXPECT_EQ(q.getQueueSize(), 1);
    ASSERT_EQ(q.open(), 0);
    EXPECT_EQ(q.getQueueSize(), 1);
}

// The size is asked on every main-loop pass; between changes the queue answers
// without a statement, yet each change of another connection shows at the next
// question, as do its own.
TEST_F(QueueSQliteTest, SizeAskedAgainAndAgainSeesEachChangeAtOnce) {
    QueueSQlite q("001", path());
    ASSERT_EQ(q.open(), 0);
    // In a step with both kinds of change the shell goes first. Example: with q2 queued, s3 is
    // inserted by the shell and q3 by the queue, giving size 3. After q2 is deleted the front is
    // s3, as its row is older than that of q3.
    struct Step {
        const char* shell;  // SQL through another connection ("" none)
        const char* own;    // a message enqueued by the queue itself ("" none)
        int size;
        const char* front;
    };
    const Step steps[] = {
        {"INSERT INTO WS_MSG(MSG) VALUES('s1');", "", 1, "s1"},
        {"", "q1", 2, "s1"},
        {"INSERT INTO WS_MSG(MSG) VALUES('s2');", "", 3, "s1"},
        {"DELETE FROM WS_MSG WHERE MSG='s1';", "", 2, "q1"},
        {"UPDATE WS_MSG SET MSG='q1b' WHERE MSG='q1';", "", 2, "q1b"},
        {"DELETE FROM WS_MSG;", "", 0, ""},
        {"", "q2", 1, "q2"},
        {"INSERT INTO WS_MSG(MSG) VALUES('s3');", "q3", 3, "q2"},
        {"DELETE FROM WS_MSG WHERE MSG='q2';", "", 2, "s3"},
    };
    for (const auto& step : steps) {
        if (*step.shell) rawExec(step.shell);
        if (*step.own) {
            ASSERT_TRUE(q.enqueue(step.own));
        }
        // The first question after a change may have to count the rows and the next ones may use a
        // remembered number; the answers must agree.
        for (int ask = 0; ask < 3; ++ask) EXPECT_EQ(q.getQueueSize(), step.size) << step.shell << step.own;
        // The UPDATE step leaves the size at 2 but changes the text, so the front must not come
        // from an outdated copy either.
        EXPECT_EQ(q.front(), step.front) << step.shell << step.own;
    }
}

TEST_F(QueueSQliteTest, JournalIsWalWithFullSync) {
    QueueSQlite q("001", path());
    ASSERT_EQ(q.open(), 0);
    // The pragmas are per connection: read them on the queue's own.
    EXPECT_EQ(q.getDevice()->query("PRAGMA journal_mode;")["journal_mode"], "wal");
    // SQLite reports the level as a number, and 2 is FULL. With 1, NORMAL, a commit in WAL mode
    // could be lost in a power failure although enqueue had returned true.
    EXPECT_EQ(q.getDevice()->query("PRAGMA synchronous;")["synchronous"], "2");
}

TEST_F(QueueSQliteTest, DequeueOfAnIdentityRemovesOnlyThatRow) {
    QueueSQlite q("001", path());
    ASSERT_EQ(q.open(), 0);
    q.enqueue("a");
    q.enqueue("b");
    const auto a = q.frontMessage();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->text, "a");
    // Removes the oldest row, which is "a". The identity held in a now names no row, and using it
    // must leave "b" alone.
    q.dequeue();  // someone else removed it meanwhile
    EXPECT_FALSE(q.dequeueMessage(a->id));
    EXPECT_EQ(q.front(), "b");
    const auto b = q.frontMessage();
    EXPECT_GT(b->id, a->id);
    EXPECT_TRUE(q.dequeueMessage(b->id));
    // Row ids are never reused, also after the table ran empty.
    q.enqueue("c");
    // SQLite by default gives a new row the largest existing id plus one, so an emptied table
    // would start at 1 again. An acknowledgement of "a" arriving late could then delete "c".
    EXPECT_GT(q.frontMessage()->id, b->id);
}

TEST_F(QueueSQliteTest, DuplicateTestTakesWildcardsLiterally) {
    QueueSQlite q("001", path());
    ASSERT_EQ(q.open(), 0);
    q.enqueue(CommandWsDevStat("007", true, "x").getMessage());
    q.enqueue("DEVSTAT GW0001;0A8;t;0;x");
    q.enqueue("DEBUG GW0001;002;t;VEXOSTR_abc\n");
    // Fields are counted after the serial: in "DEVSTAT GW0001;0A8;t;0;x" field 1 is 0A8, field 2
    // is t and field 3 is 0. Field 1 must match whole, so 00 does not find 002, while an empty
    // field 3 is a prefix of anything. For field 2 a "%" means that it is not compared.
    struct Case { std::string word, f1, f3; bool found; std::string f2 = "%"; };
    for (const auto& c : {Case{"DEVSTAT", "007", "1", true},
                          Case{"DEVSTAT", "0A8", "0", true, "t"},  // a field 2 other than "%" is compared
                          Case{"DEVSTAT", "0A8", "0", false, "u"},
                          Case{"DEVSTAT", "007", "", true},      // field 3 is a prefix test
                          Case{"DEVSTAT", "007", "0", false},
                          Case{"DEVSTAT", "0_8", "0", false},    // "_" is no wildcard
                          Case{"DEVSTAT", "%", "0", false},      // "%" is no wildcard
                          Case{"DEVSTAT", "0A8", "0", true},
                          Case{"DEVSTAT", "0A8", "%", false},
                          Case{"DEBUG", "002", "VEXOSTR_abc\n", true},
                          Case{"DEBUG", "00", "VEXOSTR_abc\n", false},
                          Case{"ALARM", "007", "1", false}}) {
        SCOPED_TRACE(c.word + " " + c.f1 + " " + c.f3);
        EXPECT_EQ(q.isWSMessageInQueue(c.word, c.f1, c.f2, c.f3), c.found);
    }
    // The serial is part of the key looked for, so a gateway with another number does not see
    // these rows as duplicates.
    config_->setSerialNumber("GW0002");
    EXPECT_FALSE(q.isWSMessageInQueue("DEVSTAT", "007", "%", "1"));
}

TEST_F(QueueSQliteTest, DuplicateTestWorksOnLongKeysAndEveryWord) {
    QueueSQlite q("001", path());
    ASSERT_EQ(q.open(), 0);
    // The two rows agree through all 100 letters and differ only in what follows, ";" or "x". An
    // index over the head of the text cannot tell them apart, so the whole key has to be compared
    // as well.
    const std::string longId(100, 'd');  // key longer than the indexed head
    q.enqueue("ALARM GW0001;" + longId + ";t;1;");
    q.enqueue("ALARM GW0001;" + longId + "x;t;2;");
    EXPECT_TRUE(q.isWSMessageInQueue("ALARM", longId, "%", "1"));
    EXPECT_FALSE(q.isWSMessageInQueue("ALARM", longId, "%", "2"));
    EXPECT_TRUE(q.isWSMessageInQueue("ALARM", longId + "x", "%", "2"));
}

TEST_F(QueueSQliteTest, LastMessageTimeIsTheInsertionTimeInLocalTime) {
    const std::regex shape(R"(\d{8}T\d{6}\.\d{3})");
    // Tokyo is nine hours ahead of UTC, so a time reported in UTC would show the wrong hour in the
    // second pass.
    for (const char* zone : {"UTC", "Asia/Tokyo"}) {
        SCOPED_TRACE(zone);
        setenv("TZ", zone, 1);
        // Makes the C library read TZ again; without it localtime_r may keep using the previous
        // zone.
        tzset();
        test::TempDir dir;
        QueueSQlite q("001", dir.file("t.db"));
        ASSERT_EQ(q.open(), 0);
        const auto localHour = [] {
            const std::time_t now = std::time(nullptr);
            std::tm local{};
            localtime_r(&now, &local);
            char hour[3];
            std::strftime(hour, sizeof hour, "%H", &local);
            return std::string(hour);
        };
        // The hour is taken on both sides of the insert, because the clock may pass a full hour in
        // between; either value is accepted.
        const std::string before = localHour();
        q.enqueue("m");
        const std::string after = localHour();
        const std::string t = q.getLastMessageTime();
        EXPECT_TRUE(std::regex_match(t, shape)) << t;
        // Eight date digits and the "T" come first, so the hour starts at position 9: in
        // 20261025T020500.000 it is "02".
        EXPECT_TRUE(t.substr(9, 2) == before || t.substr(9, 2) == after) << t;
    }
    // The zone belongs to the whole process, so it is put back for the tests that run later.
    setenv("TZ", "UTC", 1);
    tzset();
}

TEST_F(QueueSQliteTest, LastMessageTimeIsThatOfTheNewestRowWhenTheClockWentBack) {
    QueueSQlite q("001", path());
    ASSERT_EQ(q.open(), 0);
    // Summer time ends: the second message is newer but its local time is earlier.
    rawExec("INSERT INTO WS_MSG(MSG, DATA) VALUES('a', '2026-10-25 02:50:00.000');"
            "INSERT INTO WS_MSG(MSG, DATA) VALUES('b', '2026-10-25 02:05:00.000');");
    // Taking the greatest DATA value would give 02:50 from row "a". The row inserted last decides,
    // and its time is returned without dashes and colons.
    EXPECT_EQ(q.getLastMessageTime(), "20261025T020500.000");
}

TEST_F(QueueSQliteTest, ClosedQueueStillStoresAndReadsThroughItsOwnConnection) {
    QueueSQlite q("001", path());
    EXPECT_TRUE(q.enqueue("before open"));
    EXPECT_FALSE(q.isOpen());
    // The enqueue above opened a connection for itself and closed it again, leaving the device as
    // it was.
    EXPECT_FALSE(q.getDevice()->isOpen());  // nothing left open
    EXPECT_EQ(q.getQueueSize(), 1);
    ASSERT_EQ(q.open(), 0);
    EXPECT_EQ(q.front(), "before open");
    q.close();
    EXPECT_TRUE(q.enqueue("after close"));
    EXPECT_EQ(q.getQueueSize(), 2);
}

TEST_F(QueueSQliteTest, FailuresAreLoggedAndReported) {
    {
        LogCapture log;
        // SQLite creates a database file that does not exist but not the directories above it, so
        // opening fails.
        QueueSQlite q("001", dir_.file("missing/dir/q.db"));
        EXPECT_FALSE(q.isAvailable());
        EXPECT_EQ(q.open(), -1);
        EXPECT_FALSE(q.isOpen());
        EXPECT_TRUE(log.contains("SQLITE Can't open database " + dir_.file("missing/dir/q.db") + ": "));
        // A queue that could not be opened reports the loss with false, unlike the open queue
        // below, which holds the message in memory.
        EXPECT_FALSE(q.enqueue("lost?"));
        EXPECT_TRUE(log.contains("QueueSQlite 001: message not stored"));
    }
    {
        // A file that is no database opens all the same; it is still no store.
        const std::string junk = dir_.file("junk.db");
        // SQLite reads the file header only when it first needs the content. Opening therefore
        // succeeds, and isAvailable has to go further to find out that nothing can be stored.
        std::FILE* f = std::fopen(junk.c_str(), "wb");
        ASSERT_TRUE(f);
        for (int i = 0; i < 4096; ++i) std::fputc("not a database "[i % 15], f);
        std::fclose(f);
        LogCapture log;
        QueueSQlite q("001", junk);
        EXPECT_FALSE(q.isAvailable());
        EXPECT_TRUE(log.contains("QueueSQlite 001: " + junk + " cannot hold messages: file is not a database"));
    }
    QueueSQlite q("001", path());
    EXPECT_TRUE(q.isAvailable());  // a new file
    ASSERT_EQ(q.open(), 0);
    EXPECT_TRUE(q.isAvailable());
    {
        LogCapture log;
        EXPECT_FALSE(q.enqueue(""));
        EXPECT_TRUE(log.has(logERROR, "Enqueue Message EMPTY!"));
    }
    // Takes the table away behind the open queue, so that the next insert fails although the
    // connection still works.
    rawExec("DROP TABLE WS_MSG;");
    LogCapture log;
    // The store refuses the message: it is reported and held in memory, not lost.
    EXPECT_TRUE(q.enqueue("m"));
    EXPECT_TRUE(log.contains("no such table: WS_MSG"));
    EXPECT_EQ(q.heldInMemory(), 1);
    // The size covers messages held in memory as well as stored rows, so it stays 1 when the retry
    // moves the message to the file.
    EXPECT_EQ(q.getQueueSize(), 1);
    // The next attempt creates the table again and stores the message.
    q.retryStoreNow();
    EXPECT_EQ(q.getQueueSize(), 1);
    EXPECT_EQ(q.heldInMemory(), 0);
    // The message comes out exactly once: the copy in memory is gone after it has been stored.
    EXPECT_EQ(drain(q), std::vector<std::string>{"m"});
}

TEST(SQliteDeviceTest, BindsValuesAndReturnsTheLastRow) {
    test::TempDir dir;
    auto db = std::make_shared<SQliteDevice>("QUEUE_SQLITEDEVICE", dir.file("d.db"));
    ASSERT_EQ(db->connect(), 0);
    // exec returns true on failure, so EXPECT_FALSE means that the statement worked.
    EXPECT_FALSE(db->exec("CREATE TABLE T(A TEXT, B TEXT);"));
    // The value is bound to the placeholder and never becomes part of the SQL text, so the DROP
    // inside it is stored as plain data.
    EXPECT_FALSE(db->exec("INSERT INTO T VALUES(?, ?);", {"x'); DROP TABLE T;--", "1"}));
    EXPECT_FALSE(db->exec("INSERT INTO T VALUES(?, NULL);", {"y"}));
    EXPECT_FALSE(db->exec("INSERT INTO T VALUES(?, ?);", {"z", "3"}));
    // query gives one row as a map from column name to text. With several result rows the last one
    // remains, here "z".
    auto last = db->query("SELECT A, B FROM T ORDER BY rowid;");
    EXPECT_EQ(last, (SQliteDevice::Row{{"A", "z"}, {"B", "3"}}));
    // NULL reads as an empty string, while a result without rows gives an empty map, so the two
    // can be told apart.
    EXPECT_EQ(db->query("SELECT A, B FROM T WHERE B IS NULL;")["B"], "");
    EXPECT_EQ(db->query("SELECT A FROM T WHERE rowid=1;")["A"], "x'); DROP TABLE T;--");
    EXPECT_TRUE(db->query("SELECT A FROM T WHERE A='none';").empty());
    EXPECT_TRUE(db->exec("INSERT INTO MISSING VALUES(1);"));
    EXPECT_TRUE(db->exec("INSERT INTO T VALUES(?, ?);", {"too few"}));
    // Two devices on two files: each keeps its own handle.
    auto other = std::make_shared<SQliteDevice>("QUEUE_SQLITEDEVICE", dir.file("e.db"));
    ASSERT_EQ(other->connect(), 0);
    other->disconnect();
    EXPECT_TRUE(db->isOpen());
    // Three inserts succeeded and the one with too few values left no row. Disconnecting the other
    // device did not touch this handle.
    EXPECT_EQ(db->query("SELECT COUNT(*) AS N FROM T;")["N"], "3");
}

TEST(SQliteDeviceTest, EmptyPathMeansTarvexDbBesideTheProgram) {
    LogCapture log;
    SQliteDevice db("QUEUE_SQLITEDEVICE", "");
    EXPECT_EQ(db.getPath(), getExecutableDirectory() + "/tarvex.db");
    EXPECT_TRUE(log.has(logDEBUG, "QueueSQlite database: "));
    EXPECT_FALSE(db.isOpen());  // nothing is opened by the constructor
}

}  // namespace
}  // namespace vexo
