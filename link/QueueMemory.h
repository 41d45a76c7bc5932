#pragma once
// Bounded in-memory queue: holds at most MAX_QUEUE messages (read at every
// enqueue); when full, each new message pushes out the oldest, with a WARNING
// line. Keeps no insertion times and no maintenance values.
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "link/IQueue.h"

namespace vexo {

class QueueMemory : public IQueue {
public:
    explicit QueueMemory(std::string name);
    ~QueueMemory() override = default;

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
    // A message set aside stays in memory (apart from the queue) while the
    // process runs.
    bool setAside(std::int64_t id) override;
    std::vector<QueuedMessage> setAsideMessages();

    // Enqueue with an explicit bound (enqueue reads MAX_QUEUE and calls this).
    bool enqueueBounded(const std::string& message, std::int32_t maxQueue);

private:
    std::mutex mutex_;
    std::deque<QueuedMessage> messages_;
    std::deque<QueuedMessage> setAside_;
};

}  // namespace vexo
