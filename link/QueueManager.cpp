/*
 * Keeps two maps under one mutex: the registered queues, and those whose latest open succeeded.
 * Public methods take the lock and leave the work to the Locked helpers, because a std::mutex must
 * not be locked twice by the same thread. Closing one queue leaves it registered for a later open,
 * while closeAll forgets them all.
 */
#include "link/QueueManager.h"

#include "core/Log.h"
#include "link/QueueMemory.h"

namespace vexo {

std::shared_ptr<QueueManager> QueueManager::getInstance() {
    static std::shared_ptr<QueueManager> instance = std::make_shared<QueueManager>();
    return instance;
}

QueueManager::~QueueManager() { closeAll(); }

bool QueueManager::addQueue(const std::string& name, std::shared_ptr<IQueue> queue) {
    if (!queue) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // emplace leaves an existing entry alone and then reports false, so a duplicate name never
    // replaces a queue.
    return queues_.emplace(name, std::move(queue)).second;
}

bool QueueManager::addDefaultMemoryQueue() {
    return addQueue("001", std::make_shared<QueueMemory>("001"));
}

std::shared_ptr<IQueue> QueueManager::getQueue(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = queues_.find(name);
    // The caller shares ownership, so the queue object outlives its removal from the registry
    // while in use.
    return it == queues_.end() ? nullptr : it->second;
}

int QueueManager::removeQueue(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    queues_.erase(name);
    return 0;
}

// Needs mutex_ held. The entry goes under the queue's own getName().
int QueueManager::openLocked(const std::shared_ptr<IQueue>& queue) {
    if (!queue) return -1;
    const std::string name = queue->getName();
    if (queue->open() != -1) {
        opened_[name] = queue;
        VLOG_INFO << "QueueManager: connected to " << name;
    } else {
        // Drops the entry of an earlier successful open, so isOpened reflects the latest attempt.
        opened_.erase(name);
        VLOG_ERROR << "QueueManager: error connecting to " << name;
    }
    return 0;
}

void QueueManager::openAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    opened_.clear();
    for (auto& entry : queues_) openLocked(entry.second);
}

int QueueManager::open(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = queues_.find(name);
    return it == queues_.end() ? -1 : openLocked(it->second);
}

// Works on the pointer alone, so the queue need not be registered.
int QueueManager::open(const std::shared_ptr<IQueue>& queue) {
    std::lock_guard<std::mutex> lock(mutex_);
    return openLocked(queue);
}

int QueueManager::closeLocked(const std::shared_ptr<IQueue>& queue) {
    if (!queue) return -1;
    queue->close();
    VLOG_INFO << "QueueManager: closed connection " << queue->getName();
    opened_.erase(queue->getName());
    return 0;
}

void QueueManager::closeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    // closeLocked erases from opened_ only, which leaves this walk over queues_ undisturbed.
    for (auto& entry : queues_) closeLocked(entry.second);
    // Also drops queues that were opened by pointer without being registered.
    opened_.clear();
    queues_.clear();
}

int QueueManager::close(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = queues_.find(name);
    return it == queues_.end() ? -1 : closeLocked(it->second);
}

int QueueManager::close(const std::shared_ptr<IQueue>& queue) {
    std::lock_guard<std::mutex> lock(mutex_);
    return closeLocked(queue);
}

bool QueueManager::isOpened(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_.count(name) > 0;
}

}  // namespace vexo
