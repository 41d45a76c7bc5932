#pragma once
// A named queue of outgoing message texts, oldest first, plus the store of the
// maintenance counters' values. Queue "001" holds everything the gateway sends to
// its server on its own initiative; the server link removes a message only once
// the server has acknowledged it.
//
// Every operation of an implementation holds the queue's own mutex for its whole
// duration, so a queue can be used from any number of threads at once. Two
// successive operations are not one atomic step: the server link therefore reads
// the front together with its identity (frontMessage) and later removes exactly
// that message (dequeueMessage), never "whatever is first by then".
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexo {

class Maintenance;

// The oldest message of a queue together with its identity: the SQLite row id in
// an SQLite queue, a sequence number in a memory queue. Identities grow with
// every enqueue and are never reused by the same queue object; memory queues
// draw theirs from one process-wide sequence above any row id, so an identity
// of a replaced queue names no message of the queue that took its place.
struct QueuedMessage {
    std::int64_t id = -1;
    std::string text;
};

// A new identity for a message kept in memory: one process-wide sequence above
// any SQLite row id (QueueMemory, and messages an SQLite queue holds in memory
// while its store fails).
std::int64_t nextMemoryMessageId();
constexpr std::int64_t kFirstMemoryMessageId = std::int64_t{1} << 62;

class IQueue {
public:
    explicit IQueue(std::string name) : name_(std::move(name)) {}
    virtual ~IQueue() = default;
    IQueue(const IQueue&) = delete;
    IQueue& operator=(const IQueue&) = delete;

    // Prepares the store: 0 on success (open flag set), -1 on failure.
    virtual int open() = 0;
    // Releases the store; the open flag is cleared.
    virtual void close() = 0;
    // Whether the store can be opened, tried without leaving it open.
    virtual bool isAvailable() = 0;
    // Appends a message. An empty text is refused with "Enqueue Message EMPTY!".
    // Bytes that are not UTF-8 are taken as Latin-1 characters: the server link
    // sends text frames, and a server closes the connection on one that is not
    // UTF-8. Returns true when the queue has taken the message and will offer it
    // to the link; false (with an ERROR line) when it could not take it, so
    // nothing is ever lost silently.
    virtual bool enqueue(const std::string& message) = 0;
    // Appends the messages in their order, as enqueue would one by one, and
    // returns how many the queue took: always the first ones of the list (a
    // message it cannot take ends the list there). A store that keeps its
    // messages on disk takes the whole list in one write, so each message is as
    // durable as after enqueue once the call returned.
    virtual std::size_t enqueueAll(const std::vector<std::string>& messages) {
        std::size_t taken = 0;
        while (taken < messages.size() && enqueue(messages[taken])) ++taken;
        return taken;
    }
    // Removes the oldest message; nothing when the queue is empty.
    virtual void dequeue() = 0;
    // Copy of the oldest message; empty text when the queue is empty.
    virtual std::string front() = 0;
    // Batch read (see the implementations); no component calls it.
    virtual std::string frontOfBatch() = 0;
    virtual int getQueueSize() = 0;
    // Insertion time of the newest message as "yyyymmddTHHMMSS.fff" (local
    // time); empty when the store keeps no times or is empty.
    virtual std::string getLastMessageTime() = 0;
    // Whether a message "word SN;field1;<any>;field3..." is already waiting.
    virtual bool isWSMessageInQueue(const std::string& word, const std::string& field1,
                                    const std::string& field2, const std::string& field3) = 0;
    virtual void initMaintenance(const std::shared_ptr<Maintenance>& counter) = 0;
    // Stores a counter's value; false when the store failed (logged at ERROR).
    virtual bool saveMaintenance(const std::string& id, double value) = 0;
    virtual void loadMaintenance(const std::shared_ptr<Maintenance>& counter) = 0;

    // The oldest message with its identity; empty when the queue is empty.
    virtual std::optional<QueuedMessage> frontMessage() = 0;
    // Removes the message with that identity, and only that one. Returns false
    // when no such message is queued any more (already removed or dropped).
    virtual bool dequeueMessage(std::int64_t id) = 0;
    // Takes the message with that identity out of the queue and keeps it apart
    // (never deleted), so a message the server keeps refusing cannot hold back
    // the messages behind it. False when no such message is queued.
    virtual bool setAside(std::int64_t id) = 0;

    std::string getName() const { return name_; }
    bool isOpen() const { return open_.load(); }

protected:
    void setOpen(bool open) { open_.store(open); }

private:
    const std::string name_;
    std::atomic<bool> open_{false};
};

}  // namespace vexo
