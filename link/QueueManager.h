#pragma once
// Process-wide registry of the message queues by name. The settings loader fills
// it, the start-up opens every queue through it, producers and the server link
// look their queue up by name ("001") at each use.
//
// One mutex guards both maps. getQueue copies the pointer under it and returns;
// openAll and closeAll hold it while they call the queues, so the lock order is
// maintenance counter, then manager, then queue, never the reverse.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "link/IQueue.h"

namespace vexo {

class QueueManager {
public:
    static std::shared_ptr<QueueManager> getInstance();

    QueueManager() = default;  // tests build their own managers
    virtual ~QueueManager();
    QueueManager(const QueueManager&) = delete;
    QueueManager& operator=(const QueueManager&) = delete;

    // Registers the queue under the name; false (nothing changed) when the name is
    // already registered or the pointer is empty.
    bool addQueue(const std::string& name, std::shared_ptr<IQueue> queue);
    // Registers a QueueMemory named "001" (result as addQueue).
    bool addDefaultMemoryQueue();
    std::shared_ptr<IQueue> getQueue(const std::string& name);
    // Unregisters the name without closing the queue; returns 0.
    int removeQueue(const std::string& name);

    // Opens every registered queue in name order; each result is logged.
    void openAll();
    // Open one queue: -1 when there is no such queue, else 0 (its open flag tells
    // whether its own open succeeded).
    int open(const std::string& name);
    int open(const std::shared_ptr<IQueue>& queue);

    // Closes every registered queue and empties both registries.
    void closeAll();
    int close(const std::string& name);
    int close(const std::shared_ptr<IQueue>& queue);

    // Whether the queue of that name opened at the last openAll/open.
    bool isOpened(const std::string& name);

private:
    int openLocked(const std::shared_ptr<IQueue>& queue);
    int closeLocked(const std::shared_ptr<IQueue>& queue);

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<IQueue>> queues_;
    std::map<std::string, std::shared_ptr<IQueue>> opened_;
};

}  // namespace vexo
