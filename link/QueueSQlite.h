#pragma once
// Message queue kept in the table WS_MSG of an SQLite database file, so that
// messages not yet acknowledged survive a restart, a crash or a power cut (WAL
// journal with synchronous=FULL: a message is on disk once enqueue returned).
// The same database keeps the maintenance counters' values (table MAINTENANCE)
// and the messages set aside because the server kept refusing them
// (WS_MSG_REFUSED). Every value reaches SQLite as a bound parameter.
//
// Faults of the store, while the queue is open:
//  - a damaged file (found by the integrity check at open, or by a statement
//    later) is moved aside beside itself ("<file>.damaged-<time>") with an ERROR
//    line and a new file is started, so new messages flow;
//  - a statement that fails otherwise (disk full, I/O error) starts an outage:
//    one ERROR line, then the store is left alone for a back-off period (1 s,
//    doubling up to 30 s) before it is tried again. Messages enqueued meanwhile
//    are held in memory, in order, and stored as soon as the store takes them;
//    an acknowledged message whose removal failed is never offered again and is
//    removed once the store works;
//  - the file deleted (or replaced) under the open connection: ERROR line, and a
//    new file at the same path takes over the messages still queued.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link/IQueue.h"

namespace vexo {

class SQliteDevice;

class QueueSQlite : public IQueue {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMaxHeldMessages = 100000;

    // An empty path means "tarvex.db" in the program's directory.
    QueueSQlite(std::string name, const std::string& path);
    ~QueueSQlite() override;

    int open() override;
    void close() override;
    bool isAvailable() override;
    bool enqueue(const std::string& message) override;
    // One transaction and one disk flush for the whole list.
    std::size_t enqueueAll(const std::vector<std::string>& messages) override;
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
    // Moves the message into WS_MSG_REFUSED (same ID, text and insertion time).
    bool setAside(std::int64_t id) override;

    // Counter value as stored (with its fraction), or nothing when there is no row
    // or the store cannot be read. loadMaintenance hands it to the counter.
    std::optional<double> readMaintenanceValue(const std::string& id);

    // Messages held in memory while the store fails.
    int heldInMemory();
    // Tests: the back-off of an outage ends now.
    void retryStoreNow();

    std::shared_ptr<SQliteDevice> getDevice() const { return db_; }

private:
    // With the mutex held and the device connected; quiet: errors not logged.
    bool createTables(bool quiet = false);
    // Connects the device and prepares it (WAL, full sync, tables); false when
    // that failed (the device is left disconnected).
    bool connectStore();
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
    // What the WAL (or, with none, the file) looks like on disk: one stat, no lock.
    // A commit of any connection appends to the WAL. While it stays as it was when
    // data_version was last read, and for at most kVersionRecheck, the version is
    // taken as unchanged: an idle main loop asks the size every pass, and reading
    // data_version takes a read transaction (file locks) each time.
    struct FileStamp {
        bool wal = false;
        ino_t inode = 0;
        off_t size = -1;
        timespec modified{0, 0};
        bool operator==(const FileStamp& o) const;
    };
    static constexpr auto kVersionRecheck = std::chrono::seconds(1);
    FileStamp fileStamp() const;
    void adjustSize(int delta);
    // Runs a DELETE with the commit left unsynced (see the definition); true when
    // it failed. removalError_ and removalChanges_ tell the outcome.
    bool execRemoval(const char* sql, const std::vector<std::string>& values);

    // ---- faults of the open store (mutex held) ----
    bool usable() const;  // open, with its connection
    bool inBackoff() const { return outage_ && Clock::now() < retryAt_; }
    // After a failed statement: a damaged file is replaced (true: the store is
    // usable again at once); any other failure starts or continues an outage.
    bool storeFailed(const std::string& operation);  // error of the last statement
    bool storeFailed(const std::string& operation, const std::string& error, int code);
    void storeWorks();
    bool isDamageCode(int code) const;
    // Integrity check of the connected file; empty when sound, else what is wrong.
    std::string integrityProblem();
    // Moves the damaged file (and its journal) aside and starts a new one.
    bool replaceDamagedFile(const std::string& problem);
    // Starts a new file at the path with the queued rows read from the current
    // connection (the file was deleted or replaced under it).
    bool recreateFile();
    void rememberFile();
    void checkFile();
    bool flushHeld();
    // Inserts the texts in one transaction (one disk flush). On a failure the
    // transaction is rolled back and error/code tell what failed. firstRow: the
    // row id of the first text.
    bool insertAll(const std::vector<const std::string*>& texts, std::int64_t& firstRow,
                   std::string& error, int& code);
    // Stores the texts (already valid UTF-8) behind those held earlier, or holds
    // them in memory while the store fails; how many were taken (a prefix).
    std::size_t store(const std::vector<const std::string*>& texts);
    // Runs the waiting removals when they are due (or at once: force).
    void retryRemovals(bool force);
    void forgetRemovals();
    // Reads the oldest messages ahead when nothing is read ahead; false on error.
    bool readAhead();
    // Sets the next row id of a new file above every id handed out before, so a
    // late acknowledgement never names a message of the new file.
    void keepIdsAbove(std::int64_t id);

    std::mutex mutex_;
    std::shared_ptr<SQliteDevice> db_;
    int size_ = -1;  // rows with ID above removedUpTo_
    std::int64_t sizeVersion_ = -1;
    FileStamp versionStamp_;              // the files when sizeVersion_ was read
    Clock::time_point versionCheckDue_{};  // data_version is read again from then on
    std::string removalError_;
    int removalChanges_ = 0;
    int removalCode_ = 0;

    std::deque<QueuedMessage> held_;  // enqueued while the store failed, oldest first
    bool heldFullLogged_ = false;
    // The first held message stored by the last flush: its memory identity and
    // its row id (it may be in flight under the memory identity).
    std::int64_t flushedHeldId_ = -1;
    std::int64_t flushedRowId_ = -1;
    // Acknowledged rows up to this id whose removal waits (for its run, or for
    // the store after a failure): never offered again.
    std::int64_t removedUpTo_ = 0;
    bool removalPending_ = false;
    int pendingRemovals_ = 0;
    Clock::time_point firstPendingRemoval_{};
    // The oldest messages read ahead, oldest first; cleared whenever another
    // connection changed the file or rows went another way than acknowledged.
    std::deque<QueuedMessage> readAhead_;
    std::int64_t maxId_ = 0;  // highest row id seen by this queue
    bool outage_ = false;
    Clock::duration backoff_{};
    Clock::time_point retryAt_{};
    Clock::time_point nextFileCheck_{};
    dev_t fileDevice_ = 0;
    ino_t fileInode_ = 0;
};

}  // namespace vexo
