#include "link/QueueMemory.h"

#include <algorithm>
#include <atomic>
#include <string_view>

#include "core/ConfigManager.h"
#include "core/Log.h"
#include "link/CommandWsFormat.h"

namespace vexo {

// Identities are drawn from one counter for every memory queue of the process,
// above any SQLite row id. A new configuration replaces queue "001" by a new
// object while a message of the old one may still await its acknowledgement:
// that late acknowledgement must not name (and remove) a message of the new
// queue that was never sent.
std::int64_t nextMemoryMessageId() {
    static std::atomic<std::int64_t> next{kFirstMemoryMessageId};
    return next++;
}

QueueMemory::QueueMemory(std::string name) : IQueue(std::move(name)) {}

int QueueMemory::open() {
    setOpen(true);
    return 0;
}

void QueueMemory::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
    setOpen(false);
}

bool QueueMemory::isAvailable() { return true; }

bool QueueMemory::enqueue(const std::string& message) {
    return enqueueBounded(message, ConfigManager::getInstance()->getMaxQueue());
}

bool QueueMemory::enqueueBounded(const std::string& message, std::int32_t maxQueue) {
    if (message.empty()) {
        VLOG_ERROR << "Enqueue Message EMPTY!";
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Compared as unsigned: a negative MAX_QUEUE sets no bound. One message is
    // dropped per enqueue, also when more than one is above a lowered bound.
    const auto size = static_cast<std::uint32_t>(messages_.size());
    if (size >= static_cast<std::uint32_t>(maxQueue) && !messages_.empty()) {
        messages_.pop_front();
        VLOG_WARNING << "QueueMemory " << getName() << ": queue full (MAX_QUEUE " << maxQueue
                     << "), oldest message dropped";
    }
    messages_.push_back(QueuedMessage{nextMemoryMessageId(), commandws::validUtf8(message)});
    return true;
}

void QueueMemory::dequeue() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!messages_.empty()) messages_.pop_front();
}

bool QueueMemory::dequeueMessage(std::int64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Identities grow from front to back.
    auto it = std::lower_bound(messages_.begin(), messages_.end(), id,
                               [](const QueuedMessage& m, std::int64_t v) { return m.id < v; });
    if (it == messages_.end() || it->id != id) return false;
    messages_.erase(it);
    return true;
}

bool QueueMemory::setAside(std::int64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::lower_bound(messages_.begin(), messages_.end(), id,
                               [](const QueuedMessage& m, std::int64_t v) { return m.id < v; });
    if (it == messages_.end() || it->id != id) return false;
    setAside_.push_back(std::move(*it));
    messages_.erase(it);
    return true;
}

std::vector<QueuedMessage> QueueMemory::setAsideMessages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {setAside_.begin(), setAside_.end()};
}

std::string QueueMemory::front() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.empty() ? std::string() : messages_.front().text;
}

std::optional<QueuedMessage> QueueMemory::frontMessage() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (messages_.empty()) return std::nullopt;
    return messages_.front();
}

std::string QueueMemory::frontOfBatch() { return front(); }

int QueueMemory::getQueueSize() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(messages_.size());
}

std::string QueueMemory::getLastMessageTime() { return std::string(); }

bool QueueMemory::isWSMessageInQueue(const std::string& word, const std::string& field1,
                                     const std::string&, const std::string& field3) {
    if (word != "DEVSTAT" && word != "DEBUG") return false;
    // Compared in the form the texts were queued in.
    const std::string key = commandws::validUtf8(word + " " + ConfigManager::getInstance()->getSerialNumber());
    const std::string f1 = commandws::validUtf8(field1);
    const std::string f3 = commandws::validUtf8(field3);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& message : messages_) {
        // The first four non-empty ";"-separated pieces (as split() gives them),
        // without copying the rest of a long message.
        std::string_view rest(message.text);
        std::string_view pieces[4];
        int found = 0;
        while (found < 4 && !rest.empty()) {
            const auto end = rest.find(';');
            const auto piece = rest.substr(0, end);
            if (!piece.empty()) pieces[found++] = piece;
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
        if (found == 4 && pieces[0] == key && pieces[1] == f1 && pieces[3] == f3) return true;
    }
    return false;
}

void QueueMemory::initMaintenance(const std::shared_ptr<Maintenance>&) {}

bool QueueMemory::saveMaintenance(const std::string&, double) { return true; }

void QueueMemory::loadMaintenance(const std::shared_ptr<Maintenance>&) {}

}  // namespace vexo
