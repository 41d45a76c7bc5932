/*
 * Runs SQL statements with bound text values against one SQLite file and hands rows back as maps
 * of strings. exec() and queryRows() both go through prepare(), which takes a statement from a
 * cache keyed by its SQL text or compiles it, then binds the values. connect() must come first:
 * without a handle prepare() records an error and the callers do nothing more. Each run leaves its
 * outcome in the shared last-error fields, so a caller has to look at them before the next
 * statement.
 */
#include "machines/SQliteDevice.h"

#include <sqlite3.h>

#include "core/Log.h"
#include "core/Paths.h"

namespace vexo {

SQliteDevice::SQliteDevice(std::string id, const std::string& path) : IDevice(std::move(id)) {
    path_ = path.empty() ? getExecutableDirectory() + "/tarvex.db" : path;
    VLOG_DEBUG << "QueueSQlite database: " << path;
}

SQliteDevice::~SQliteDevice() { disconnect(); }

int16_t SQliteDevice::connect() {
    if (db_) return 0;
    sqlite3* handle = nullptr;
    // NOMUTEX leaves out SQLite's own locking of the connection, so calls from two threads must be
    // serialised outside this class.
    const int rc = sqlite3_open_v2(path_.c_str(), &handle,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
        VLOG_ERROR << "SQLITE Can't open database " << path_ << ": "
                   << (handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
        // A failed open usually still yields a handle, which has to be closed; closing a null one
        // does nothing.
        sqlite3_close(handle);
        return -1;
    }
    // Another connection (an operator's sqlite3 shell, say) may hold a lock for a
    // moment; wait for it instead of failing the statement.
    sqlite3_busy_timeout(handle, 5000);
    // From here on SQLite reports extended codes, so the stored ones are masked with 0xff: 2067 (a
    // broken UNIQUE constraint) becomes 19, SQLITE_CONSTRAINT.
    sqlite3_extended_result_codes(handle, 1);
    db_ = handle;
    VLOG_INFO << "SQLITE Opened database successfully " << path_;
    return 0;
}

void SQliteDevice::finalizeAll() {
    for (auto& entry : statements_) sqlite3_finalize(entry.second);
    statements_.clear();
}

// Statements go before the handle, since sqlite3_close_v2 keeps a connection alive while any
// statement on it remains. A second call finds db_ null and returns.
void SQliteDevice::disconnect() {
    if (!db_) return;
    finalizeAll();
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

int SQliteDevice::getDataTypeSize(int type) const { return internalDataTypeSize(type); }

// The cache owns the returned statement: callers reset it and must not finalize it. Null means
// failure, with the error fields set.
sqlite3_stmt* SQliteDevice::prepare(const std::string& sql, const std::vector<std::string>& values) {
    if (!db_) {
        lastError_ = "database not open";
        lastErrorCode_ = SQLITE_MISUSE;
        return nullptr;
    }
    sqlite3_stmt* stmt = nullptr;
    auto found = statements_.find(sql);
    if (found != statements_.end()) {
        stmt = found->second;
        // Bindings survive a reset, so both calls are needed before the statement takes new
        // values.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    } else {
        if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) !=
            SQLITE_OK) {
            lastError_ = sqlite3_errmsg(db_);
            lastErrorCode_ = sqlite3_errcode(db_) & 0xff;
            sqlite3_finalize(stmt);
            return nullptr;
        }
        if (!stmt) {  // only white space or a comment
            lastError_ = "empty statement";
            lastErrorCode_ = SQLITE_MISUSE;
            return nullptr;
        }
        statements_.emplace(sql, stmt);
    }
    const int params = sqlite3_bind_parameter_count(stmt);
    // SQLite would treat an unbound placeholder as NULL, so a wrong count is refused here: two "?"
    // with one value fails before anything runs.
    if (params != static_cast<int>(values.size())) {
        lastError_ = "statement expects " + std::to_string(params) + " value(s), " +
                     std::to_string(values.size()) + " given";
        lastErrorCode_ = SQLITE_RANGE;
        return nullptr;
    }
    for (int i = 0; i < params; ++i) {
        const std::string& v = values[static_cast<std::size_t>(i)];
        if (sqlite3_bind_text(stmt, i + 1, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) !=
            SQLITE_OK) {
            lastError_ = sqlite3_errmsg(db_);
            lastErrorCode_ = sqlite3_errcode(db_) & 0xff;
            return nullptr;
        }
    }
    return stmt;
}

bool SQliteDevice::exec(const std::string& sql, const std::vector<std::string>& values) {
    // Zeroed first, so a statement that fails does not leave the previous count behind.
    lastChanges_ = 0;
    sqlite3_stmt* stmt = prepare(sql, values);
    if (!stmt) return true;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    const bool failed = rc != SQLITE_DONE;
    if (failed) {
        lastError_ = sqlite3_errmsg(db_);
        lastErrorCode_ = rc & 0xff;
    } else {
        lastError_.clear();
        lastErrorCode_ = 0;
        lastChanges_ = sqlite3_changes(db_);
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return failed;
}

// A failure part way returns the rows read so far; only the error fields tell that from a complete
// result.
std::vector<SQliteDevice::Row> SQliteDevice::queryRows(const std::string& sql,
                                                       const std::vector<std::string>& values) {
    std::vector<Row> rows;
    sqlite3_stmt* stmt = prepare(sql, values);
    if (!stmt) return rows;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        Row row;
        const int columns = sqlite3_column_count(stmt);
        for (int c = 0; c < columns; ++c) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
            // Asked after sqlite3_column_text, because that call may convert the value and the
            // size must be that of the converted text.
            const int size = sqlite3_column_bytes(stmt, c);
            row[sqlite3_column_name(stmt, c)] = text ? std::string(text, static_cast<std::size_t>(size))
                                                     : std::string();
        }
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
        lastError_ = sqlite3_errmsg(db_);
        lastErrorCode_ = rc & 0xff;
    } else {
        lastError_.clear();
        lastErrorCode_ = 0;
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return rows;
}

SQliteDevice::Row SQliteDevice::query(const std::string& sql, const std::vector<std::string>& values) {
    std::vector<Row> rows = queryRows(sql, values);
    result_ = rows.empty() ? Row{} : std::move(rows.back());
    return result_;
}

bool SQliteDevice::isReadOnly() const { return db_ && sqlite3_db_readonly(db_, "main") == 1; }

std::int64_t SQliteDevice::lastInsertId() const {
    return db_ ? static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_)) : -1;
}

}  // namespace vexo
