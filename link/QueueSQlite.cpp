#include "link/QueueSQlite.h"

#include <cmath>
#include <cstdio>

#include "core/ConfigManager.h"
#include "core/Log.h"
#include "core/PackedText.h"
#include "core/StringUtils.h"
#include "data/Maintenance.h"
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
constexpr const char* kFront = "SELECT MSG FROM WS_MSG ORDER BY ID ASC LIMIT 1;";
constexpr const char* kFrontMessage = "SELECT ID, MSG FROM WS_MSG ORDER BY ID ASC LIMIT 1;";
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

}  // namespace

QueueSQlite::QueueSQlite(std::string name, const std::string& path)
    : IQueue(std::move(name)), db_(std::make_shared<SQliteDevice>("QUEUE_SQLITEDEVICE", path)) {}

QueueSQlite::~QueueSQlite() {
    std::lock_guard<std::mutex> lock(mutex_);
    db_->disconnect();
}

bool QueueSQlite::createTables() {
    bool ok = true;
    for (const char* sql : {kCreateMessages, kCreateMaintenance, kCreateKeyIndex}) {
        if (db_->exec(sql)) {
            VLOG_ERROR << "QueueSQlite " << getName() << ": " << db_->lastError() << " in " << sql;
            ok = false;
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

int QueueSQlite::open() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (db_->connect() == -1) return -1;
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
        return -1;
    }
    size_ = -1;
    setOpen(true);
    return 0;
}

void QueueSQlite::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_ = -1;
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

bool QueueSQlite::enqueue(const std::string& message) {
    if (message.empty()) {
        VLOG_ERROR << "Enqueue Message EMPTY!";
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    bool stored = false;
    const bool connected = withConnection([&] {
        stored = !db_->exec(kInsert, {message});
        if (stored) adjustSize(1);
    });
    if (!stored) {
        VLOG_ERROR << "QueueSQlite " << getName() << ": message not stored: "
                   << (connected ? db_->lastError() : std::string("database cannot be opened"));
    }
    return stored;
}

void QueueSQlite::dequeue() {
    std::lock_guard<std::mutex> lock(mutex_);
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
    const int changes = db_->lastChanges();
    db_->exec("PRAGMA synchronous=FULL;");
    removalError_ = failed ? error : std::string();
    removalChanges_ = failed ? 0 : changes;
    return failed;
}

bool QueueSQlite::dequeueMessage(std::int64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool removed = false;
    withConnection([&] {
        if (execRemoval(kDequeueId, {std::to_string(id)})) {
            VLOG_ERROR << "QueueSQlite " << getName() << ": dequeue of " << id
                       << " failed: " << removalError_;
        } else {
            removed = removalChanges_ > 0;
            adjustSize(-removalChanges_);
        }
    });
    return removed;
}

std::string QueueSQlite::front() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    withConnection([&] {
        auto row = db_->query(kFront);
        if (!db_->lastError().empty()) {
            VLOG_ERROR << "QueueSQlite " << getName() << ": " << db_->lastError();
        }
        text = row["MSG"];
    });
    return text;
}

std::optional<QueuedMessage> QueueSQlite::frontMessage() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<QueuedMessage> result;
    withConnection([&] {
        auto row = db_->query(kFrontMessage);
        if (!db_->lastError().empty()) {
            VLOG_ERROR << "QueueSQlite " << getName() << ": " << db_->lastError();
        }
        if (row.empty()) return;
        result = QueuedMessage{std::stoll(row["ID"]), row["MSG"]};
    });
    return result;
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

std::int64_t QueueSQlite::dataVersion() {
    auto row = db_->query("PRAGMA data_version;");
    return row.empty() ? -1 : std::stoll(row.begin()->second);
}

void QueueSQlite::adjustSize(int delta) {
    // Only a count taken on the open connection is kept (a temporary one resets it).
    if (size_ >= 0 && db_->isOpen() && isOpen()) size_ += delta;
}

int QueueSQlite::getQueueSize() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (db_->isOpen() && size_ >= 0 && dataVersion() == sizeVersion_) return size_;
    int size = 0;
    withConnection([&] {
        const std::int64_t version = dataVersion();
        auto row = db_->query(kCount);
        if (!db_->lastError().empty()) {
            VLOG_ERROR << "QueueSQlite " << getName() << ": " << db_->lastError();
            size_ = -1;
            return;
        }
        size = stringToInt(row["COUNT(ID)"], "QueueSQlite::getQueueSize");
        size_ = size;
        sizeVersion_ = version;
    });
    if (!isOpen()) size_ = -1;
    return size;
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
    const std::string prefix =
        word + " " + ConfigManager::getInstance()->getSerialNumber() + ";" + field1 + ";";
    const std::string low = firstChars(prefix, kKeyChars);
    std::vector<std::string> values = {low,    low + '\xFF', std::to_string(charCount(prefix)),
                                       prefix, std::to_string(charCount(field3)), field3};
    const bool anyField2 = field2 == "%";
    if (!anyField2) values.push_back(field2);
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
