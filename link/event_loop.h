#pragma once
// One libwebsockets context for client connections and the service thread that runs
// it. Every library callback of the loop's connections runs on that thread; the only
// library call other threads make is the wake-up (lws_cancel_service).
//
// Connection blocks (request_info) are handed out fresh for every attempt, so late
// events of a previous connection can never touch the next one: the loop keeps each
// started block alive until the library has destroyed its connection.
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct lws;
struct lws_context;
struct lws_context_creation_info;

namespace vexo {

struct request_info;

class event_loop {
public:
    event_loop(std::string ca_file, int cpu_index, bool shared);
    ~event_loop();
    event_loop(const event_loop&) = delete;
    event_loop& operator=(const event_loop&) = delete;

    // A new block for the request id, entered under the id (replacing the block of an
    // earlier attempt, which lives on until its connection is gone). Empty without a
    // library context.
    std::shared_ptr<request_info> get_request(int id);
    // Appends the block to the pending list and wakes the service thread.
    void queue_request(std::shared_ptr<request_info> block);
    // lws_cancel_service: makes a service call waiting in the poll return.
    void wake();

    bool hasContext() const { return context_ != nullptr; }
    bool isShared() const { return shared_; }
    const std::string& caFile() const { return ca_file_; }

    // Processor the service thread binds to for a cpu index (-1 for none).
    static int cpuFor(int cpu_index, unsigned hardwareThreads);
    // The processor the service thread bound itself to (-1 when unbound); for tests.
    int boundCpu() const { return boundCpu_.load(); }

    // Test seam: when set, replaces lws_create_context (a test makes it return null to
    // see a loop without a library context). Set it before constructing the loop.
    using ContextFactory = lws_context* (*)(const ::lws_context_creation_info*);
    static void setContextFactoryForTests(ContextFactory factory);

    // Called on the service thread when a wake-up arrives: requests the writeable
    // callbacks that other threads asked for (sends and closes).
    void serviceWakeups();

private:
    void run(int cpu_index);
    void startBlock(const std::shared_ptr<request_info>& block);

    std::thread thread_;
    lws_context* context_ = nullptr;
    std::atomic<bool> running_{true};
    std::mutex mutex_;  // guards requests_, pending_ and live_
    std::map<int, std::shared_ptr<request_info>> requests_;
    std::deque<std::shared_ptr<request_info>> pending_;
    std::vector<std::shared_ptr<request_info>> live_;  // started, not yet destroyed
    std::string ca_file_;
    bool shared_ = false;
    std::atomic<int> boundCpu_{-1};
};

// Process-wide loops shared between clients, one per CA file path. The registry owns
// them and destroys them at process exit.
event_loop* get_shared_event_loop(const std::string& ca_file, int cpu_index);

}  // namespace vexo
