#include "link/QueueSQlite.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/ConfigManager.h"
#include "core/Log.h"
#include "core/PackedText.h"
#include "core/StringUtils.h"
#include "data/Maintenance.h"
#include "link/CommandWsFormat.h"
#include "machines/SQliteDevice.h"

namespace vexo {

namespace {

constexpr const char* kCreateMessages =
    "CREATE TABLE IF NOT EXISTS WS_MSG("
    "ID INTEGER PRIMARY KEY AUTOINCREMENT,"
    "MSG TEXT NOT NULL,"
    "DATA DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f','now','localtime')));";
constexpr const char* kCreateMaintenance =
    "CREATE TABLE IF NOT EXISTS MAINTENANCE(ID VARCHAR(255) PRIMARY KEY,VALUE INT DEFAULT 0,"
    "TARGET INT DEFAULT 0);";
// The duplicate test runs on the main loop every 100 ms: an index over the head
// of each message lets it look only at the messages of one word, gateway and
// field 1 instead of scanning the whole table.
constexpr int kKeyChars = 64;
constexpr const char* kCreateKeyIndex =
    "CREATE INDEX IF NOT EXISTS WS_MSG_KEY ON WS_MSG(substr(MSG,1,64));";
// ?1/?2 bound the indexed head, ?3 is the length of "word SN;field1;" in
// characters and ?4 that text, ?5 the length of field 3 and ?6 its text; the
// field after the next ";" (field 2) is skipped. Values are compared as they
// are: "%" and "_" in them are ordinary characters.
#define VEXO_FIELD3_START "?3 + instr(substr(MSG, ?3 + 1), ';') + 1"
constexpr const char* kFindByKey =
    "SELECT 1 AS FOUND FROM WS_MSG WHERE substr(MSG,1,64) >= ?1 AND substr(MSG,1,64) < ?2"
    " AND substr(MSG, 1, ?3) = ?4 AND instr(substr(MSG, ?3 + 1), ';') > 0"
    " AND substr(MSG, " VEXO_FIELD3_START ", ?5) = ?6 LIMIT 1;";
// The same with field 2 compared too (?7).
constexpr const char* kFindByKeyField2 =
    "SELECT 1 AS FOUND FROM WS_MSG WHERE substr(MSG,1,64) >= ?1 AND substr(MSG,1,64) < ?2"
    " AND substr(MSG, 1, ?3) = ?4 AND instr(substr(MSG, ?3 + 1), ';') > 0"
    " AND substr(MSG, " VEXO_FIELD3_START ", ?5) = ?6"
    " AND substr(MSG, ?3 + 1, instr(substr(MSG, ?3 + 1), ';') - 1) = ?7 LIMIT 1;";
#undef VEXO_FIELD3_START

constexpr const char* kInsert = "INSERT INTO WS_MSG(MSG) VALUES(?);";
constexpr const char* kDequeue =
    "DELETE from WS_MSG where ID=(SELECT ID FROM WS_MSG ORDER BY ID ASC LIMIT 1);";
constexpr const char* kDequeueId = "DELETE FROM WS_MSG WHERE ID=?;";
// ?: acknowledged rows up to this id wait for their removal and are skipped.
constexpr const char* kFrontMessage =
    "SELECT ID, MSG FROM WS_MSG WHERE ID > CAST(? AS INTEGER) ORDER BY ID ASC LIMIT 1;";
// The link reads the oldest messages this many at a time (one statement and one
// read lock for a run of messages instead of one per message).
constexpr const char* kReadAheadRows =
    "SELECT ID, MSG FROM WS_MSG WHERE ID > CAST(? AS INTEGER) ORDER BY ID ASC LIMIT 64;";
// Acknowledged messages are removed in runs: once this many wait, or the first
// of them has waited this long (checked by every operation, the main loop's
// count included), or when the queue closes.
constexpr int kRemovalRun = 16;
constexpr auto kRemovalDelay = std::chrono::milliseconds(100);
constexpr const char* kCountAbove = "SELECT COUNT(ID) FROM WS_MSG WHERE ID > CAST(? AS INTEGER);";
constexpr const char* kDequeueUpTo = "DELETE FROM WS_MSG WHERE ID <= CAST(? AS INTEGER);";
constexpr const char* kAllRows =
    "SELECT ID, MSG, DATA FROM WS_MSG WHERE ID > CAST(? AS INTEGER) ORDER BY ID;";
constexpr const char* kInsertRow =
    "INSERT INTO WS_MSG(ID, MSG, DATA) VALUES(CAST(?1 AS INTEGER), ?2, ?3);";
// Messages the server kept refusing (it closed the connection on them each time)
// are kept here, never deleted, for an operator to look at.
constexpr const char* kCreateRefused =
    "CREATE TABLE IF NOT EXISTS WS_MSG_REFUSED("
    "ID INTEGER PRIMARY KEY,"
    "MSG TEXT NOT NULL,"
    "DATA DATETIME NOT NULL,"
    "REFUSED DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f','now','localtime')));";
constexpr const char* kSetAsideRow =
    "INSERT INTO WS_MSG_REFUSED(ID, MSG, DATA) SELECT ID, MSG, DATA FROM WS_MSG"
    " WHERE ID = CAST(? AS INTEGER);";
constexpr const char* kSetAsideText =
    "INSERT INTO WS_MSG_REFUSED(MSG, DATA) VALUES(?, strftime('%Y-%m-%d %H:%M:%f','now','localtime'));";
// The next row id of WS_MSG (AUTOINCREMENT keeps it in sqlite_sequence).
constexpr const char* kReadSequence = "SELECT seq FROM sqlite_sequence WHERE name='WS_MSG';";
constexpr const char* kRaiseSequence =
    "UPDATE sqlite_sequence SET seq=MAX(seq, CAST(? AS INTEGER)) WHERE name='WS_MSG';";
constexpr const char* kInsertSequence =
    "INSERT INTO sqlite_sequence(name, seq) VALUES('WS_MSG', CAST(? AS INTEGER));";
constexpr const char* kBatch = "SELECT MSG FROM WS_MSG ORDER BY ID ASC LIMIT 100;";
constexpr const char* kCount = "SELECT COUNT(ID) FROM WS_MSG;";
// The newest message is the one with the highest row id: its local insertion time
// is not necessarily the greatest one (the clocks go back an hour at the end of
// summer time, or the clock is set back).
constexpr const char* kLastTime = "SELECT DATA FROM WS_MSG ORDER BY ID DESC LIMIT 1;";

// The number of characters (not bytes) of a UTF-8 text, as length() counts them.
int charCount(const std::string& text) {
    int n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The first n characters (not bytes) of a UTF-8 text, as substr() counts them.
std::string firstChars(const std::string& text, int n) {
    std::size_t i = 0;
    int chars = 0;
    while (i < text.size()) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == n) break;
            ++chars;
        }
        ++i;
    }
    return text.substr(0, i);
}

// "yyyymmddTHHMMSS" in local time, for the name of a file moved aside.
std::string localFileStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &local);
    return text;
}

}  // namespace

QueueSQlite::QueueSQlite(std::string name, const std::string& path)
    : IQueue(std::move(name)), db_(std::make_shared<SQliteDevice>("QUEUE_SQLITEDEVICE", path)) {}

QueueSQlite::~QueueSQlite() {
    std::lock_guard<std::mutex> lock(mutex_);
    db_->disconnect();
}

bool QueueSQlite::createTables(bool quiet) {
    bool ok = true;
    for (const char* sql : {kCreateMessages, kCreateMaintenance, kCreateKeyIndex, kCreateRefused}) {
        if (db_->exec(sql)) {
            ok = false;
            if (quiet) continue;
            VLOG_ERROR << "QueueSQlite " << getName() << ": " << db_->lastError() << " in " << sql;
        }
    }
    return ok;
}

template <class Fn>
bool QueueSQlite::withConnection(Fn&& fn) {
    // A queue that is not open (before openAll, or after closeAll while a
    // producer still holds it) works through a connection of its own for the
    // one operation, so no message is lost in between.
    const bool temporary = !db_->isOpen();
    if (temporary) {
        size_ = -1;
        if (db_->connect() == -1) return false;
        db_->exec("PRAGMA synchronous=FULL;");
        if (!createTables()) {
            db_->disconnect();
            return false;
        }
    }
    fn();
    if (temporary) db_->disconnect();
    return true;
}

bool QueueSQlite::usable() const { return db_->isOpen() && isOpen(); }

bool QueueSQlite::connectStore() {
    if (db_->connect() == -1) return false;
    // WAL with a full sync at every commit: once enqueue has returned, the message
    // survives a crash of the process and a power cut.
    const auto mode = db_->query("PRAGMA journal_mode=WAL;");
    if (!mode.empty() && toLowerCopy(mode.begin()->second) != "wal") {
        VLOG_WARNING << "QueueSQlite " << getName() << ": journal mode " << mode.begin()->second
                     << " kept (WAL not available)";
    }
    if (db_->exec("PRAGMA synchronous=FULL;")) {
        VLOG_ERROR << "QueueSQlite " << getName() << ": " << db_->lastError();
    }
    if (!createTables()) {
        db_->disconnect();
        return false;
    }
    const auto seq = db_->query(kReadSequence);
    if (!seq.empty()) maxId_ = std::max<std::int64_t>(maxId_, std::strtoll(seq.begin()->second.c_str(), nullptr, 10));
    return true;
}

std::string QueueSQlite::integrityProblem() {
    // Every page of the file is read once: about a tenth of a second for 100,000
    // queued messages, paid at open only.
    const auto rows = db_->queryRows("PRAGMA integrity_check(5);");
    if (!db_->lastError().empty()) return db_->lastError();
    if (rows.size() == 1 && !rows[0].empty() && rows[0].begin()->second == "ok") return "";
    std::string problem;
    for (const auto& row : rows) {
        if (row.empty()) continue;
        if (!problem.empty()) problem += "; ";
        problem += row.begin()->second;
    }
    return problem.empty() ? "integrity check failed" : problem;
}

int QueueSQlite::open() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connectStore()) {
        if (!isDamageCode(db_->lastErrorCode())) return -1;
        if (!replaceDamagedFile(db_->lastError())) return -1;
    } else if (const std::string problem = integrityProblem(); !problem.empty()) {
        if (!replaceDamagedFile(problem)) return -1;
    }
    size_ = -1;
    outage_ = false;
    forgetRemovals();
    rememberFile();
    setOpen(true);
    return 0;
}

void QueueSQlite::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (usable() && !held_.empty()) {
        // A last attempt: a queue replaced by a new configuration is dropped.
        retryAt_ = Clock::now();
        flushHeld();
        if (!held_.empty()) {
            VLOG_ERROR << "QueueSQlite " << getName() << ": closed with " << held_.size()
                       << " message(s) kept in memory, not stored";
        }
    }
    retryRemovals(true);
    forgetRemovals();
    size_ = -1;
    // Held messages stay: a queue that is opened again stores them first.
    db_->disconnect();
    setOpen(false);
}

bool QueueSQlite::isAvailable() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (db_->isOpen()) return true;
    if (db_->connect() == -1) return false;
    // Opening succeeds on any file: a file that is no database, or one that can
    // only be read, would take no message, so the caller had better use another
    // queue.
    std::string problem;
    if (db_->exec("SELECT COUNT(*) FROM sqlite_master;")) {
        problem = db_->lastError();
    } else if (db_->isReadOnly()) {
        problem = "the file can only be read";
    }
    if (!problem.empty()) {
        VLOG_ERROR << "QueueSQlite " << getName() << ": " << db_->getPath()
                   << " cannot hold messages: " << problem;
    }
    db_->disconnect();
    return problem.empty();
}

// ---- faults of the open store -------------------------------------------------

bool QueueSQlite::isDamageCode(int code) const {
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

bool QueueSQlite::storeFailed(const std::string& operation) {
    return storeFailed(operation, db_->lastError(), db_->lastErrorCode());
}

bool QueueSQlite::storeFailed(const std::string& operation, const std::string& error, int code) {
    if (isDamageCode(code)) return replaceDamagedFile(error);
    if (inBackoff()) return false;  // reported, and not tried again before its time
    if (!outage_) {
        outage_ = true;
        backoff_ = std::chrono::seconds(1);
        VLOG_ERROR << "QueueSQlite " << getName() << ": " << operation << " failed: " << error
                   << "; new messages are kept in memory and the store is tried again";
    } else {
        backoff_ = std::min<Clock::duration>(backoff_ * 2, std::chrono::seconds(30));
    }
    retryAt_ = Clock::now() + backoff_;
    return false;
}

void QueueSQlite::storeWorks() {
    if (!outage_) return;
    outage_ = false;
    heldFullLogged_ = false;
    VLOG_INFO << "QueueSQlite " << getName() << ": the store works again";
}

void QueueSQlite::forgetRemovals() {
    // Only when the rows they name are gone or will be looked at afresh.
    removedUpTo_ = 0;
    removalPending_ = false;
    pendingRemovals_ = 0;
    readAhead_.clear();
}

void QueueSQlite::retryStoreNow() {
    std::lock_guard<std::mutex> lock(mutex_);
    retryAt_ = Clock::now();
    firstPendingRemoval_ = Clock::now() - kRemovalDelay;
    nextFileCheck_ = Clock::now();
}

int QueueSQlite::heldInMemory() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(held_.size());
}

void QueueSQlite::keepIdsAbove(std::int64_t id) {
    if (id <= 0) return;
    const std::string value = std::to_string(id);
    db_->exec(kRaiseSequence, {value});
    if (db_->lastChanges() == 0) db_->exec(kInsertSequence, {value});
}

bool QueueSQlite::replaceDamagedFile(const std::string& problem) {
    const std::string path = db_->getPath();
    db_->disconnect();
    // The damaged file is kept for an operator (what it still holds may be
    // readable with the sqlite3 shell's .recover); its journal goes with it.
    const std::string aside = path + ".damaged-" + localFileStamp();
    const bool moved = std::rename(path.c_str(), aside.c_str()) == 0;
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::string from = path + suffix;
        if (::access(from.c_str(), F_OK) == 0) std::rename(from.c_str(), (aside + suffix).c_str());
    }
    if (!moved) {
        VLOG_ERROR << "QueueSQlite " << getName() << ": " << path << " is damaged (" << problem
                   << ") and cannot be moved aside: " << std::strerror(errno);
        outage_ = true;
        backoff_ = std::chrono::seconds(30);
        retryAt_ = Clock::now() + backoff_;
        return false;
    }
    VLOG_ERROR << "QueueSQlite " << getName() << ": " << path << " is damaged (" << problem
               << "); moved aside to " << aside << ", a new queue file is started";
    if (!connectStore()) {
        VLOG_ERROR << "QueueSQlite " << getName() << ": the new queue file cannot be started: "
                   << db_->lastError();
        return false;
    }
    keepIdsAbove(maxId_);
    size_ = -1;
    forgetRemovals();
    outage_ = false;
    rememberFile();
    return true;
}

void QueueSQlite::rememberFile() {
    struct stat st {};
    if (::stat(db_->getPath().c_str(), &st) == 0) {
        fileDevice_ = st.st_dev;
        fileInode_ = st.st_ino;
    }
    nextFileCheck_ = Clock::now() + std::chrono::seconds(1);
}

void QueueSQlite::checkFile() {
    // At most once a second (a stat, no lock): a file deleted under the open
    // connection would keep taking messages that no restart finds again.
    if (!usable() || Clock::now() < nextFileCheck_) return;
    nextFileCheck_ = Clock::now() + std::chrono::seconds(1);
    struct stat st {};
    if (::stat(db_->getPath().c_str(), &st) == 0 && st.st_dev == fileDevice_ && st.st_ino == fileInode_)
        return;
    recreateFile();
}

bool QueueSQlite::recreateFile() {
    const std::string path = db_->getPath();
    // The open connection still reads the old file.
    const auto rows = db_->queryRows(kAllRows, {std::to_string(removedUpTo_)});
    const bool read = db_->lastError().empty();
    VLOG_ERROR << "QueueSQlite " << getName() << ": the queue file " << path
               << " was deleted or replaced; a new one takes over "
               << (read ? std::to_string(rows.size()) : std::string("none")) << " queued message(s)";
    db_->disconnect();
    if (!connectStore()) {
        storeFailed("starting a new queue file");
        return false;
    }
    bool ok = !db_->exec("BEGIN IMMEDIATE;");
    for (std::size_t i = 0; ok && i < rows.size(); ++i) {
        const auto& row = rows[i];
        ok = !db_->exec(kInsertRow, {row.at("ID"), row.at("MSG"), row.at("DATA")});
    }
    if (ok) keepIdsAbove(maxId_);
    ok = ok && !db_->exec("COMMIT;");
    if (!ok) {
        const std::string error = db_->lastError();
        db_->exec("ROLLBACK;");
        VLOG_ERROR << "QueueSQlite " << getName() << ": messages not moved to the new file: " << error;
    }
    size_ = -1;
    forgetRemovals();
    rememberFile();
    return ok;
}

bool QueueSQlite::insertAll(const std::vector<const std::string*>& texts, std::int64_t& firstRow,
                            std::string& error, int& code) {
    // A single insert commits on its own; a list goes in one transaction, one
    // disk flush for all of it.
    const bool batch = texts.size() > 1;
    bool ok = !batch || !db_->exec("BEGIN IMMEDIATE;");
    for (std::size_t i = 0; ok && i < texts.size(); ++i) {
        ok = !db_->exec(kInsert, {*texts[i]});
        if (ok && i == 0) firstRow = db_->lastInsertId();
    }
    if (ok && batch) ok = !db_->exec("COMMIT;");
    if (ok) return true;
    error = db_->lastError();
    code = db_->lastErrorCode();
    if (batch) db_->exec("ROLLBACK;");
    return false;
}

bool QueueSQlite::flushHeld() {
    if (held_.empty()) return true;
    if (!usable() || inBackoff()) return false;
    // A table dropped meanwhile (an operator's shell) is created again; errors
    // belong to the outage already reported.
    if (outage_) createTables(true);
    std::vector<const std::string*> texts;
    texts.reserve(held_.size());
    for (const auto& message : held_) texts.push_back(&message.text);
    std::int64_t firstRow = -1;
    std::string error;
    int code = 0;
    if (!insertAll(texts, firstRow, error, code)) {
        storeFailed("storing messages kept in memory", error, code);
        return false;
    }
    const auto stored = static_cast<int>(held_.size());
    maxId_ = std::max(maxId_, db_->lastInsertId());
    flushedHeldId_ = held_.front().id;
    flushedRowId_ = firstRow;
    held_.clear();
    adjustSize(stored);
    storeWorks();
    VLOG_INFO << "QueueSQlite " << getName() << ": " << stored
              << " message(s) kept in memory are stored now";
    return true;
}

void QueueSQlite::retryRemovals(bool force) {
    if (!removalPending_ || !usable() || inBackoff()) return;
    if (!force && !outage_ && pendingRemovals_ < kRemovalRun &&
        Clock::now() - firstPendingRemoval_ < kRemovalDelay)
        return;
    if (execRemoval(kDequeueUpTo, {std::to_string(removedUpTo_)})) {
        storeFailed("removing acknowledged messages", removalError_, removalCode_);
        return;
    }
    removalPending_ = false;
    pendingRemovals_ = 0;
    storeWorks();
}

bool QueueSQlite::readAhead() {
    if (!readAhead_.empty()) return true;
    const auto rows = db_->queryRows(kReadAheadRows, {std::to_string(removedUpTo_)});
    if (!db_->lastError().empty()) return false;
    for (const auto& row : rows) readAhead_.push_back(QueuedMessage{std::stoll(row.at("ID")), row.at("MSG")});
    if (!readAhead_.empty()) maxId_ = std::max(maxId_, readAhead_.back().id);
    return true;
}

// ---- messages -------------------------------------------------------------------

bool QueueSQlite::enqueue(const std::string& message) {
    if (message.empty()) {
        VLOG_ERROR << "Enqueue Message EMPTY!";
        return false;
    }
    const std::string text = commandws::validUtf8(message);
    return store({&text}) == 1;
}

std::size_t QueueSQlite::enqueueAll(const std::vector<std::string>& messages) {
    std::vector<std::string> texts;
    texts.reserve(messages.size());
    for (const auto& message : messages) {
        if (message.empty()) {
            VLOG_ERROR << "Enqueue Message EMPTY!";
            break;
        }
        texts.push_back(commandws::validUtf8(message));
    }
    std::vector<const std::string*> list;
    list.reserve(texts.size());
    for (const auto& text : texts) list.push_back(&text);
    return store(list);
}

std::size_t QueueSQlite::store(const std::vector<const std::string*>& texts) {
    if (texts.empty()) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    std::int64_t firstRow = -1;
    std::string error;
    int code = 0;
    if (!usable()) {
        bool stored = false;
        const bool connected = withConnection([&] {
            stored = insertAll(texts, firstRow, error, code);
            if (stored) maxId_ = std::max(maxId_, db_->lastInsertId());
        });
        if (!stored) {
            VLOG_ERROR << "QueueSQlite " << getName() << ": message not stored: "
                       << (connected ? error : std::string("database cannot be opened"));
        }
        return stored ? texts.size() : 0;
    }
    checkFile();
    // Messages keep their order: nothing is stored before those held earlier.
    if (flushHeld()) {
        for (int attempt = 0; attempt < 2 && !inBackoff(); ++attempt) {
            if (insertAll(texts, firstRow, error, code)) {
                maxId_ = std::max(maxId_, db_->lastInsertId());
                adjustSize(static_cast<int>(texts.size()));
                storeWorks();
                return texts.size();
            }
            if (!storeFailed("storing a message", error, code)) break;  // else a new file: once more
        }
    }
    std::size_t taken = 0;
    for (const std::string* text : texts) {
        if (held_.size() >= kMaxHeldMessages) {
            if (!heldFullLogged_) {
                heldFullLogged_ = true;
                VLOG_ERROR << "QueueSQlite " << getName() << ": " << held_.size()
                           << " messages are kept in memory already; new messages are refused";
            }
            break;
        }
        held_.push_back(QueuedMessage{nextMemoryMessageId(), *text});
        ++taken;
    }
    return taken;
}

void QueueSQlite::dequeue() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (usable()) {
        retryRemovals(true);
        readAhead_.clear();
    }
    withConnection([&] {
        if (execRemoval(kDequeue, {})) {
            VLOG_ERROR << "QueueSQlite " << getName() << ": dequeue failed: " << removalError_;
        } else {
            adjustSize(-removalChanges_);
        }
    });
}

bool QueueSQlite::execRemoval(const char* sql, const std::vector<std::string>& values) {
    // A removal follows an acknowledgement. Its commit is not synced to the disk:
    // were it lost in a power cut, the only effect is that the server receives an
    // acknowledged message once more, never that a message is lost (the WAL keeps
    // commits in order, and every insert's commit syncs everything before it).
    // That saves one disk flush per delivered message. A process crash loses
    // nothing either way: the commit is in the operating system's cache.
    db_->exec("PRAGMA synchronous=NORMAL;");
    const bool failed = db_->exec(sql, values);
    const std::string error = db_->lastError();
    const int code = db_->lastErrorCode();
    const int changes = db_->lastChanges();
    db_->exec("PRAGMA synchronous=FULL;");
    removalError_ = failed ? error : std::string();
    removalChanges_ = failed ? 0 : changes;
    removalCode_ = failed ? code : 0;
    return failed;
}

bool QueueSQlite::dequeueMessage(std::int64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (id >= kFirstMemoryMessageId) {
        if (id == flushedHeldId_) {
            // Held in memory when it was sent, stored since.
            id = flushedRowId_;
            flushedHeldId_ = flushedRowId_ = -1;
        } else {
            for (auto it = held_.begin(); it != held_.end(); ++it) {
                if (it->id != id) continue;
                held_.erase(it);
                return true;
            }
            return false;
        }
    }
    if (!usable()) {
        bool removed = false;
        withConnection([&] {
            if (execRemoval(kDequeueId, {std::to_string(id)})) {
                VLOG_ERROR << "QueueSQlite " << getName() << ": dequeue of " << id
                           << " failed: " << removalError_;
            } else {
                removed = removalChanges_ > 0;
            }
        });
        return removed;
    }
    if (id <= removedUpTo_) return false;  // removed already (its removal may still wait)
    if (readAhead() && !readAhead_.empty() && readAhead_.front().id == id) {
        // The oldest message: it is removed with the next run of removals (see
        // kRemovalRun) and never offered again meanwhile. Were the process to end
        // before, the server would get it once more after the restart; never is a
        // message lost. The run's commit is not flushed to the disk either (see
        // execRemoval).
        readAhead_.pop_front();
        removedUpTo_ = id;
        if (!removalPending_) firstPendingRemoval_ = Clock::now();
        removalPending_ = true;
        ++pendingRemovals_;
        adjustSize(-1);
        retryRemovals(false);
        return true;
    }
    // Not the oldest (something else removed messages before it): removed alone.
    readAhead_.clear();
    if (execRemoval(kDequeueId, {std::to_string(id)})) {
        storeFailed("removing an acknowledged message", removalError_, removalCode_);
        return false;
    }
    adjustSize(-removalChanges_);
    storeWorks();
    return removalChanges_ > 0;
}

std::optional<QueuedMessage> QueueSQlite::frontMessage() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<QueuedMessage> result;
    if (!usable()) {
        withConnection([&] {
            auto row = db_->query(kFrontMessage, {"0"});
            if (!db_->lastError().empty()) {
                VLOG_ERROR << "QueueSQlite " << getName() << ": " << db_->lastError();
                return;
            }
            if (!row.empty()) result = QueuedMessage{std::stoll(row["ID"]), row["MSG"]};
        });
        if (!result && !held_.empty()) result = held_.front();
        return result;
    }
    checkFile();
    retryRemovals(false);
    // Reads are tried also during an outage: a full disk still reads.
    if (!readAhead()) {
        storeFailed("reading the oldest message");
        // Held messages are newer than every stored one.
        if (size_ == 0 && !held_.empty()) result = held_.front();
        return result;
    }
    if (!readAhead_.empty()) {
        result = readAhead_.front();
    } else if (!held_.empty()) {
        result = held_.front();
    }
    return result;
}

bool QueueSQlite::setAside(std::int64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    bool held = false;
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        if (it->id != id) continue;
        text = it->text;
        held = true;
        break;
    }
    bool moved = false;
    const bool connected = withConnection([&] {
        if (held) {
            moved = !db_->exec(kSetAsideText, {text});
            return;
        }
        const std::string key = std::to_string(id);
        // Synced as an insert is: the message leaves WS_MSG only once it is in
        // WS_MSG_REFUSED for good.
        bool ok = !db_->exec("BEGIN IMMEDIATE;");
        ok = ok && !db_->exec(kSetAsideRow, {key});
        ok = ok && db_->lastChanges() == 1;
        ok = ok && !db_->exec(kDequeueId, {key});
        ok = ok && !db_->exec("COMMIT;");
        if (!ok) {
            const std::string error = db_->lastError();
            db_->exec("ROLLBACK;");
            if (!error.empty()) {
                VLOG_ERROR << "QueueSQlite " << getName() << ": message " << id
                           << " not set aside: " << error;
            }
            return;
        }
        moved = true;
        adjustSize(-1);
    });
    if (!connected) return false;
    if (moved) readAhead_.clear();
    if (moved && held) {
        for (auto it = held_.begin(); it != held_.end(); ++it)
            if (it->id == id) {
                held_.erase(it);
                break;
            }
    }
    return moved;
}

std::int64_t QueueSQlite::dataVersion() {
    auto row = db_->query("PRAGMA data_version;");
    return row.empty() ? -1 : std::stoll(row.begin()->second);
}

bool QueueSQlite::FileStamp::operator==(const FileStamp& o) const {
    return wal == o.wal && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec;
}

QueueSQlite::FileStamp QueueSQlite::fileStamp() const {
    FileStamp stamp;
    const std::string path = db_->getPath();
    struct stat st {};
    stamp.wal = ::stat((path + "-wal").c_str(), &st) == 0;
    if (stamp.wal || ::stat(path.c_str(), &st) == 0) {
        stamp.inode = st.st_ino;
        stamp.size = st.st_size;
        stamp.modified = st.st_mtim;
    }
    return stamp;
}

void QueueSQlite::adjustSize(int delta) {
    // Only a count taken on the open connection is kept (a temporary one resets it).
    if (size_ >= 0 && db_->isOpen() && isOpen()) size_ += delta;
}

int QueueSQlite::getQueueSize() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!usable()) {
        const int held = static_cast<int>(held_.size());
        int size = 0;
        withConnection([&] {
            auto row = db_->query(kCount);
            size = stringToInt(row["COUNT(ID)"], "QueueSQlite::getQueueSize");
        });
        size_ = -1;
        return size + held;
    }
    checkFile();
    flushHeld();
    retryRemovals(false);
    const int held = static_cast<int>(held_.size());
    const auto now = Clock::now();
    const FileStamp stamp = fileStamp();  // before the version: a later commit shows next time
    if (size_ >= 0 && now < versionCheckDue_ && stamp == versionStamp_) return size_ + held;
    const std::int64_t version = dataVersion();
    versionStamp_ = stamp;
    versionCheckDue_ = now + kVersionRecheck;
    if (size_ >= 0 && version == sizeVersion_) return size_ + held;
    // Another connection changed the file: what was read ahead may be gone.
    readAhead_.clear();
    // A plain count is a count of the table's pages, faster than a range scan.
    auto row = removalPending_ ? db_->query(kCountAbove, {std::to_string(removedUpTo_)})
                               : db_->query(kCount);
    if (!db_->lastError().empty()) {
        storeFailed("counting the queued messages");
        size_ = -1;
        return held;
    }
    size_ = stringToInt(row["COUNT(ID)"], "QueueSQlite::getQueueSize");
    sizeVersion_ = version;
    return size_ + held;
}

std::string QueueSQlite::front() {
    const auto message = frontMessage();
    return message ? message->text : std::string();
}

std::string QueueSQlite::frontOfBatch() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    withConnection([&] {
        auto row = db_->query(kBatch);
        if (!row.empty()) text = base64Encode(compressString(row["MSG"]));
    });
    return text;
}

std::string QueueSQlite::getLastMessageTime() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string time;
    withConnection([&] {
        auto row = db_->query(kLastTime);
        time = row["DATA"];
    });
    time = replaceAll(time, "-", "");
    time = replaceAll(time, ":", "");
    return replaceAll(time, " ", "T");
}

bool QueueSQlite::isWSMessageInQueue(const std::string& word, const std::string& field1,
                                     const std::string& field2, const std::string& field3) {
    // The message must begin with "word SN;field1;", its field 2 is any text
    // (callers pass "%"; another text must match exactly) and its field 3 must
    // begin with field3.
    // Compared in the form the texts were queued in (see enqueue).
    const std::string prefix = commandws::validUtf8(
        word + " " + ConfigManager::getInstance()->getSerialNumber() + ";" + field1 + ";");
    const std::string field3Queued = commandws::validUtf8(field3);
    const std::string low = firstChars(prefix, kKeyChars);
    std::vector<std::string> values = {low,    low + '\xFF', std::to_string(charCount(prefix)),
                                       prefix, std::to_string(charCount(field3Queued)), field3Queued};
    const bool anyField2 = field2 == "%";
    if (!anyField2) values.push_back(commandws::validUtf8(field2));
    std::lock_guard<std::mutex> lock(mutex_);
    bool found = false;
    withConnection([&] {
        found = !db_->query(anyField2 ? kFindByKey : kFindByKeyField2, values).empty();
        if (!db_->lastError().empty()) {
            VLOG_ERROR << "QueueSQlite " << getName() << ": " << db_->lastError();
        }
    });
    return found;
}

void QueueSQlite::initMaintenance(const std::shared_ptr<Maintenance>& counter) {
    if (!counter) return;
    const std::string id = counter->getName();
    std::lock_guard<std::mutex> lock(mutex_);
    withConnection([&] {
        auto row = db_->query("SELECT COUNT(ID) FROM MAINTENANCE WHERE ID=?;", {id});
        if (stringToInt(row["COUNT(ID)"], "QueueSQlite::initMaintenance") == 0 &&
            db_->exec("INSERT INTO MAINTENANCE(ID) VALUES(?);", {id})) {
            VLOG_ERROR << "QueueSQlite " << getName() << ": maintenance row " << id
                       << " not created: " << db_->lastError();
        }
    });
}

bool QueueSQlite::saveMaintenance(const std::string& id, double value) {
    char number[512];
    std::snprintf(number, sizeof number, "%f", value);
    std::lock_guard<std::mutex> lock(mutex_);
    bool saved = false;
    const bool connected = withConnection(
        [&] { saved = !db_->exec("UPDATE MAINTENANCE SET VALUE=? WHERE ID=?;", {number, id}); });
    if (!saved) {
        VLOG_ERROR << "QueueSQlite " << getName() << ": maintenance value " << id
                   << " not stored: "
                   << (connected ? db_->lastError() : std::string("database cannot be opened"));
    }
    return saved;
}

std::optional<double> QueueSQlite::readMaintenanceValue(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<double> value;
    withConnection([&] {
        auto row = db_->query("SELECT VALUE FROM MAINTENANCE WHERE ID=?;", {id});
        if (!db_->lastError().empty()) {
            VLOG_ERROR << "QueueSQlite " << getName() << ": " << db_->lastError();
            return;
        }
        // Values keep their fractions (event counters may count by 2.5).
        // A counter without a row reads as 0, without an error line.
        value = row["VALUE"].empty() ? 0.0 : stringToDouble(row["VALUE"], "QueueSQlite::loadMaintenance");
    });
    return value;
}

void QueueSQlite::loadMaintenance(const std::shared_ptr<Maintenance>& counter) {
    if (!counter) return;
    // The counter is called after the queue's mutex is released: a counter holds
    // its own mutex while it calls saveMaintenance.
    const auto value = readMaintenanceValue(counter->getName());
    if (value) counter->setValue(*value);
}

}  // namespace vexo
