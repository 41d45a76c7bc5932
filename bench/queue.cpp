// Message queue figures: memory queue throughput, SQLite queue against a raw SQLite
// loop doing the same statements with the same pragmas, and the per-pass reads of
// the main loop (size, duplicate test) at 0, 10,000 and 100,000 queued rows.
//
// It also gives the producer's side: messages queued one call each against one list
// per pass (one transaction and one disk flush).
//
//   bench_queue [directory for the database files]   (default: /tmp)
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/ConfigManager.h"
#include "core/Log.h"
#include "link/QueueMemory.h"
#include "link/QueueSQlite.h"

using namespace vexo;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// All the timed loops queue this same 48-byte text, so the memory, raw SQLite and queue figures
// compare like with like.
const std::string kMessage = "DB GW0001;PRESS;1;-5;12.5;AB;20231114T221320.000";

// Each message is taken out before the next goes in, so the queue holds at most one and the
// MAX_QUEUE limit plays no part in the figure.
double memoryRate(int n) {
    QueueMemory q("001");
    q.open();
    const auto t0 = Clock::now();
    // Adding up the sizes uses each front() result and lets the total be checked after the timing:
    // 2,000,000 messages of 48 bytes must give 96,000,000.
    std::size_t sink = 0;
    for (int i = 0; i < n; ++i) {
        q.enqueue(kMessage);
        sink += q.front().size();
        q.dequeue();
    }
    const double s = seconds(t0);
    if (sink != kMessage.size() * static_cast<std::size_t>(n)) std::printf("unexpected\n");
    return n / s;
}

// A step reports success as SQLITE_ROW or SQLITE_DONE, the other calls as SQLITE_OK. Anything else
// ends the process with status 1, since a rate measured over failed statements would mean nothing.
void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

// The same three statements as the queue, prepared once, same pragmas and schema.
double rawRate(const std::string& path, int n) {
    // Each round starts from a new file: the CREATE TABLE below has no IF NOT EXISTS and would
    // fail on a table left by the round before.
    unlink(path.c_str());
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db), db);
    // With synchronous=FULL the log is flushed at each commit. No BEGIN is issued in this
    // function, so the INSERT and the DELETE commit separately: two commits per message.
    check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr), db);
    check(sqlite3_exec(db,
                       "CREATE TABLE WS_MSG(ID INTEGER PRIMARY KEY AUTOINCREMENT, MSG TEXT NOT NULL,"
                       "DATA DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f','now','localtime')));"
                       "CREATE INDEX WS_MSG_KEY ON WS_MSG(substr(MSG,1,64));",
                       nullptr, nullptr, nullptr),
          db);
    sqlite3_stmt *ins, *front, *del;
    check(sqlite3_prepare_v2(db, "INSERT INTO WS_MSG(MSG) VALUES(?);", -1, &ins, nullptr), db);
    check(sqlite3_prepare_v2(db, "SELECT ID, MSG FROM WS_MSG ORDER BY ID ASC LIMIT 1;", -1, &front, nullptr), db);
    check(sqlite3_prepare_v2(db, "DELETE FROM WS_MSG WHERE ID=?;", -1, &del, nullptr), db);
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        sqlite3_bind_text(ins, 1, kMessage.data(), static_cast<int>(kMessage.size()), SQLITE_TRANSIENT);
        check(sqlite3_step(ins), db);
        sqlite3_reset(ins);
        check(sqlite3_step(front), db);
        // Both columns are copied into strings before the reset, because SQLite's text pointers
        // are no longer valid after it.
        const std::string id = reinterpret_cast<const char*>(sqlite3_column_text(front, 0));
        const std::string msg = reinterpret_cast<const char*>(sqlite3_column_text(front, 1));
        sqlite3_reset(front);
        // The ID is bound as text; SQLite converts it to an integer for the comparison with the
        // INTEGER PRIMARY KEY column.
        sqlite3_bind_text(del, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
        check(sqlite3_step(del), db);
        sqlite3_reset(del);
    }
    // The time is taken before the statements are finalized and the database closed, so the work
    // done at close is not counted.
    const double s = seconds(t0);
    sqlite3_finalize(ins);
    sqlite3_finalize(front);
    sqlite3_finalize(del);
    sqlite3_close(db);
    return n / s;
}

double queueRate(const std::string& path, int n) {
    unlink(path.c_str());
    QueueSQlite q("001", path);
    q.open();
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        q.enqueue(kMessage);
        const auto m = q.frontMessage();
        q.dequeueMessage(m->id);
    }
    return n / seconds(t0);
}

// A producer that queues `perPass` messages at a time (a publish pass over several
// changed blocks), one call each or one list: messages taken per second.
double producerRate(const std::string& path, int passes, int perPass, bool asList) {
    unlink(path.c_str());
    QueueSQlite q("001", path);
    q.open();
    // The list is built before the clock starts, so copying the texts into it is not part of the
    // rate.
    const std::vector<std::string> list(static_cast<std::size_t>(perPass), kMessage);
    const auto t0 = Clock::now();
    // Unlike queueRate, nothing is taken out here: the figure is the cost of queueing alone.
    for (int i = 0; i < passes; ++i) {
        if (asList) {
            q.enqueueAll(list);
        } else {
            for (const auto& m : list) q.enqueue(m);
        }
    }
    return passes * perPass / seconds(t0);
}

// Inserts straight into WS_MSG over a connection of its own. The table must already exist, as only
// INSERTs are made here.
void fill(const std::string& path, int rows) {
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db), db);
    // One transaction spans all the rows; otherwise each of up to 100,000 INSERTs would commit on
    // its own.
    sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins;
    check(sqlite3_prepare_v2(db, "INSERT INTO WS_MSG(MSG) VALUES(?);", -1, &ins, nullptr), db);
    for (int i = 0; i < rows; ++i) {
        // Mostly data blocks, some device status and debug texts of 50 devices.
        std::string m;
        // Row 20, for example, becomes a DEVSTAT text for device 120 (100 + 20 % 50) with status 0
        // (20 % 2). The "found" lookup in main asks for this pair.
        if (i % 10 == 0)
            m = "DEVSTAT GW0001;" + std::to_string(100 + i % 50) + ";20231114T221320.000;" +
                std::to_string(i % 2) + ";VEXOSTR_eNoDAAAAAAE=\n";
        else if (i % 10 == 1)
            m = "DEBUG GW0001;" + std::to_string(100 + i % 50) + ";20231114T221320.000;VEXOSTR_" +
                std::to_string(i) + "\n";
        else
            m = kMessage + std::to_string(i);
        sqlite3_bind_text(ins, 1, m.data(), static_cast<int>(m.size()), SQLITE_TRANSIENT);
        check(sqlite3_step(ins), db);
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// Gives the mean, not the best or worst call: 200 calls in 0.05 s give 250 us. The clock is read
// outside the loop, so its own cost is spread over all the calls.
template <class Fn>
double microsPerCall(int calls, Fn&& fn) {
    const auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) fn();
    return seconds(t0) * 1e6 / calls;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/tmp";
    // The process id in the name keeps two runs in the same directory from deleting each other's
    // files.
    const std::string path = dir + "/bench_queue_" + std::to_string(getpid()) + ".db";
    SetReportingLevel(logWARNING);
    // The same serial number as in kMessage and in the rows written by fill().
    ConfigManager::getInstance()->setSerialNumber("GW0001");
    ConfigManager::getInstance()->setMaxQueue(500);

    const double memory = memoryRate(2000000);
    std::printf("memory queue enqueue+front+dequeue: %.0f messages/s (target >= 1000000)\n", memory);

    // Alternating rounds, best of each: the disk's own variation hits both alike.
    const int n = 1000;
    double raw = 0, ours = 0;
    for (int round = 0; round < 3; ++round) {
        raw = std::max(raw, rawRate(path, n));
        ours = std::max(ours, queueRate(path, n));
    }
    std::printf("SQLite raw loop (WAL, synchronous=FULL): %.0f messages/s\n", raw);
    std::printf("SQLite queue enqueue+front+dequeue:      %.0f messages/s, ratio %.2f (target >= 0.70)\n",
                ours, ours / raw);

    // The number of passes shrinks as the list grows (2000, 200, 20), so each run queues 2000
    // messages in total. Only the grouping differs between the lines printed.
    for (int perPass : {1, 10, 100}) {
        double single = 0, listed = 0;
        for (int round = 0; round < 3; ++round) {
            single = std::max(single, producerRate(path, 2000 / perPass, perPass, false));
            listed = std::max(listed, producerRate(path, 2000 / perPass, perPass, true));
        }
        std::printf("producer, %3d messages per pass: one enqueue each %.0f messages/s, one list %.0f messages/s\n",
                    perPass, single, listed);
    }

    for (int rows : {0, 10000, 100000}) {
        unlink(path.c_str());
        {
            // This queue is there to create the table that fill() inserts into. The inner scope
            // destroys it before fill() opens its own connection.
            QueueSQlite create("001", path);
            create.open();
        }
        fill(path, rows);
        QueueSQlite q("001", path);
        q.open();
        q.getQueueSize();  // warm the page cache as a running gateway has it
        const double size = microsPerCall(200, [&] { (void)q.getQueueSize(); });
        // Device 120 with status 0 is first written at row 20. At 0 rows there is nothing to find,
        // so that figure too is the time of a miss.
        const double dupHit = microsPerCall(200, [&] { (void)q.isWSMessageInQueue("DEVSTAT", "120", "%", "0"); });
        // fill() numbers its devices from 100 to 149, so 999 is absent at every size.
        const double dupMiss = microsPerCall(200, [&] { (void)q.isWSMessageInQueue("DEVSTAT", "999", "%", "1"); });
        std::printf("%6d rows: getQueueSize %.1f us, isWSMessageInQueue %.1f us (found) %.1f us (absent)"
                    " (target <= 1000 us at 100000)\n",
                    rows, size, dupHit, dupMiss);
    }
    // SQLite in WAL mode keeps its log and shared index in files beside the database. Some may
    // already be gone by now, and unlink's failure on those is ignored.
    for (const char* suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
    return 0;
}
