#pragma once
// Message queue kept in the table WS_MSG of an SQLite database file, so that
// messages not yet acknowledged survive a restart, a crash or a power cut (WAL
// journal with synchronous=FULL: a message is on disk once enqueue returned).
// The same database keeps the maintenance counters' values (table MAINTENANCE).
// Every value reaches SQLite as a bound parameter.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link/IQueue.h"

namespace vexo {

class SQliteDevice;

class QueueSQlite : public IQueue {
public:
    // An empty path means "tarvex.db" in the program's directory.
    QueueSQlite(std::string name, const std::string& path);
    ~QueueSQlite() override;

    int open() override;
    void close() override;
    bool isAvailable() override;
    bool enqueue(const std::string& message) override;
    void dequeue() override;
    std::string front() override;
    std::string frontOfBatch() override;
    int getQueueSize() override;
    std::string getLastMessageTime() override;
    bool isWSMessageInQueue(const std::string& word, const std::string& field1,
                            const std::string& field2, const std::string& field3) override;
    void initMaintenance(const std::shared_ptr<Maintenance>& counter) override;
    bool saveMaintenance(const std::string& id, double value) override;
    void loadMaintenance(const std::shared_ptr<Maintenance>& counter) override;
    std::optional<QueuedMessage> frontMessage() override;
    bool dequeueMessage(std::int64_t id) override;

    // Counter value as stored (with its fraction), or nothing when there is no row
    // or the store cannot be read. loadMaintenance hands it to the counter.
    std::optional<double> readMaintenanceValue(const std::string& id);

    std::shared_ptr<SQliteDevice> getDevice() const { return db_; }

private:
    bool createTables();  // with the mutex held and the device connected
    // Runs fn with the device connected: the open connection, or a temporary
    // one when the queue is not open (maintenance values are read before the
    // queues are opened). Returns false when no connection could be made.
    template <class Fn>
    bool withConnection(Fn&& fn);

    // getQueueSize runs on every pass of the main loop; counting 100,000 rows
    // takes milliseconds, so the count is kept while the connection is open and
    // taken afresh when another connection (an operator's shell) changed the
    // file. -1: not known.
    std::int64_t dataVersion();
    // Runs a DELETE with the commit left unsynced (see the definition); true when
    // it failed. removalError_ and removalChanges_ tell the outcome.
    bool execRemoval(const char* sql, const std::vector<std::string>& values);
    std::string removalError_;
    int removalChanges_ = 0;
    void adjustSize(int delta);

    std::mutex mutex_;
    std::shared_ptr<SQliteDevice> db_;
    int size_ = -1;
    std::int64_t sizeVersion_ = -1;
};

}  // namespace vexo
