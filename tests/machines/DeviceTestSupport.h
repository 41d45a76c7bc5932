#pragma once
// Shared pieces of the device tests: queue "001" in memory, reading what the devices
// queued, splitting message fields, and a manual steady clock.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "data/DataBlock.h"
#include "data/DataManager.h"
#include "link/QueueManager.h"
#include "link/QueueMemory.h"
#include "machines/IDevice.h"

namespace vexo::testing {

// Registers an open memory queue "001" for the life of the object.
class MainQueue {
public:
    MainQueue() : queue_(std::make_shared<QueueMemory>("001")) {
        queue_->open();
        QueueManager::getInstance()->addQueue("001", queue_);
    }
    ~MainQueue() { QueueManager::getInstance()->removeQueue("001"); }

    // Every waiting message, oldest first; the queue keeps them.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        std::vector<std::string> all;
        while (auto m = queue_->frontMessage()) {
            all.push_back(m->text);
            queue_->dequeueMessage(m->id);
        }
        for (const auto& m : all) queue_->enqueue(m);
        return all;
    }
    // Waiting messages that start with the word and a blank.
    std::vector<std::string> messages(const std::string& word) {
        std::vector<std::string> out;
        for (const auto& m : messages())
            if (m.rfind(word + " ", 0) == 0) out.push_back(m);
        return out;
    }
    // The state field of each waiting DEVSTAT message of device `id` (of every device
    // when `id` is empty), oldest first.
    std::vector<std::string> deviceStates(const std::string& id = "");
    void clear() {
        while (auto m = queue_->frontMessage()) queue_->dequeueMessage(m->id);
    }
    std::shared_ptr<QueueMemory> queue() { return queue_; }

private:
    std::shared_ptr<QueueMemory> queue_;
};

// Fields of a message text split at ";" (the word and serial number are field 0).
inline std::vector<std::string> fields(const std::string& message) {
    std::vector<std::string> out;
    std::string current;
    for (char c : message) {
        if (c == ';') {
            out.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    out.push_back(current);
    return out;
}

// A block `id` named `name` of the device with one item of each (name, type), count 1,
// added to the data memory.
inline std::shared_ptr<DataBlock> addItemBlock(const std::string& id, const std::string& name,
                                               std::shared_ptr<IDevice> device,
                                               const std::vector<std::pair<std::string, int>>& items) {
    auto b = std::make_shared<DataBlock>(id, "0", name, 0, std::move(device));
    for (const auto& [n, type] : items) b->addData(n, type, 1, 1, false, "", 1000, 1, "");
    DataManager::getInstance()->addDataBlock(b);
    return b;
}

inline std::vector<std::string> MainQueue::deviceStates(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& m : messages("DEVSTAT")) {
        const auto f = fields(m);
        if (id.empty() || f[1] == id) out.push_back(f[3]);
    }
    return out;
}

class ManualClock {
public:
    IDevice::NowFunction function() {
        return [this] { return now_; };
    }
    void advance(std::chrono::milliseconds step) { now_ += step; }
    void advanceExact(std::chrono::nanoseconds step) { now_ += step; }
    IDevice::TimePoint now() const { return now_; }

private:
    IDevice::TimePoint now_ = IDevice::TimePoint(std::chrono::hours(1000));
};

}  // namespace vexo::testing
