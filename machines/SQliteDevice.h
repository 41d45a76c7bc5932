#pragma once
// Access object of one SQLite database file (the message queue's and the
// maintenance counters' store). It opens and closes like a device but is never
// registered with DeviceManager.
//
// Each instance has its own connection handle and its own result; statements
// take their variable parts as bound values only, never pasted into the SQL
// text. Prepared statements are kept per SQL text while the connection is open.
// An instance is not meant to be shared between threads without a lock: its
// owner (QueueSQlite) serialises every call with its own mutex.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "machines/IDevice.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vexo {

class SQliteDevice : public IDevice {
public:
    using Row = std::map<std::string, std::string>;

    // An empty path means "tarvex.db" in the program's directory.
    SQliteDevice(std::string id, const std::string& path);
    ~SQliteDevice() override;

    // Opens the database file, creating it when missing: 0, or -1 (logged).
    // Connecting an open device keeps its connection and returns 0.
    int16_t connect() override;
    void disconnect() override;
    void tick() override {}
    int readRegisters(std::shared_ptr<DataBlock>) override { return 0; }
    int writeRegisters(std::shared_ptr<DataBlock>) override { return 0; }
    bool writesToMachine() const override { return false; }
    int getDataTypeSize(int type) const override;
    int getAddressMode() const override { return 1; }
    int getDeviceCategory() const override { return 0; }

    // Runs one statement with the values bound in order to its "?" placeholders
    // (as text). Returns true when the statement FAILED, false on success.
    bool exec(const std::string& sql, const std::vector<std::string>& values = {});
    // Runs one statement and returns the last row it produced (column name to
    // text, NULL as empty text); an empty map when there was no row.
    Row query(const std::string& sql, const std::vector<std::string>& values = {});
    // Every row the statement produces, in order.
    std::vector<Row> queryRows(const std::string& sql, const std::vector<std::string>& values = {});

    bool isOpen() const { return db_ != nullptr; }
    // Whether the open database can only be read (SQLite opens a write-protected
    // file read-only without an error).
    bool isReadOnly() const;
    std::string getPath() const { return path_; }
    // The result of the last query (same as its return value).
    const Row& getResult() const { return result_; }
    // Rows changed by the last exec (insert, update, delete).
    int lastChanges() const { return lastChanges_; }
    // The row id of the last successful insert on this connection.
    std::int64_t lastInsertId() const;
    // Text of the last error, empty after a successful statement.
    std::string lastError() const { return lastError_; }
    // SQLite's primary result code of the last error (SQLITE_FULL, SQLITE_CORRUPT
    // ...); 0 after a successful statement.
    int lastErrorCode() const { return lastErrorCode_; }

private:
    sqlite3_stmt* prepare(const std::string& sql, const std::vector<std::string>& values);
    void finalizeAll();

    std::string path_;
    sqlite3* db_ = nullptr;
    Row result_;
    int lastChanges_ = 0;
    std::string lastError_;
    int lastErrorCode_ = 0;
    std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

}  // namespace vexo
