/*
 * Runs libwebsockets client connections on one service thread per loop. Other threads put filled
 * blocks on the pending list under mutex_ and cancel the service wait; run() takes one block per
 * pass, starts its connection and then lets the library serve. A started block stays in live_
 * until its destroyed flag is set, which keeps the library's raw pointers into it valid. The
 * registry at the end hands out loops by CA file path behind a spin lock.
 */
#include "link/event_loop.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <unordered_map>

#include "core/Log.h"
#include "link/websocket_client.h"

namespace vexo {

namespace {

int httpDummyCallback(lws* wsi, enum lws_callback_reasons reason, void* user, void* in,
                      std::size_t len) {
    return lws_callback_http_dummy(wsi, reason, user, in, len);
}

// The name "ws" must match local_protocol_name in websocket_client::connect(). The per-session
// size is 0 because each connection brings its own block as user data. The null entry ends the
// table.
const lws_protocols kProtocols[] = {
    {"ws", websocket_client_callback, 0, 4092, 0, nullptr, 0},
    {"http", httpDummyCallback, 0, 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

std::atomic<event_loop::ContextFactory> g_contextFactory{nullptr};

}  // namespace

void event_loop::setContextFactoryForTests(ContextFactory factory) { g_contextFactory.store(factory); }

event_loop::event_loop(std::string ca_file, int cpu_index, bool shared)
    : ca_file_(std::move(ca_file)), shared_(shared) {
    lws_context_creation_info info;
    std::memset(&info, 0, sizeof info);
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = kProtocols;
    if (!ca_file_.empty()) info.client_ssl_ca_filepath = ca_file_.c_str();
    info.ka_time = 5;
    info.ka_probes = 5;
    info.ka_interval = 1;
    info.timeout_secs = 5;
    // Received texts are checked for UTF-8 by the client itself, not by the library
    // (see websocket_client.h).
    info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT |
                   LWS_SERVER_OPTION_H2_JUST_FIX_WINDOW_UPDATE_OVERFLOW;
    info.pt_serv_buf_size = 32768;
    // Lets the wake-up callback, which belongs to no connection block, find this loop and call
    // serviceWakeups().
    info.user = this;
    ContextFactory factory = g_contextFactory.load();
    context_ = factory ? factory(&info) : lws_create_context(&info);
    if (!context_) {
        VLOG_ERROR << "WebSocket: could not create the libwebsockets context";
        return;
    }
    try {
        // Started last, since run() uses context_ and the other members at once.
        thread_ = std::thread([this, cpu_index] { run(cpu_index); });
    } catch (...) {
        // The destructor does not run when a constructor throws, so the context has to be released
        // here.
        lws_context_destroy(context_);
        context_ = nullptr;
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "event_loop: cannot start the service thread");
    }
}

event_loop::~event_loop() {
    // The flag is cleared before the wake-up so that the thread finds it false when its service
    // call returns. The join comes before the context is destroyed because run() still uses it.
    running_.store(false);
    if (context_) lws_cancel_service(context_);
    if (thread_.joinable()) thread_.join();
    if (context_) {
        // Open connections get their last callbacks on this thread; their blocks are
        // still held by live_ until the context is gone.
        lws_context_destroy(context_);
        context_ = nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.clear();
    live_.clear();
    requests_.clear();
}

std::shared_ptr<request_info> event_loop::get_request(int id) {
    if (!context_) return nullptr;
    auto block = std::make_shared<request_info>();
    block->id = id;
    block->loop = this;
    std::lock_guard<std::mutex> lock(mutex_);
    requests_[id] = block;
    return block;
}

void event_loop::queue_request(std::shared_ptr<request_info> block) {
    if (!block) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.push_back(std::move(block));
    }
    wake();
}

void event_loop::wake() {
    if (context_) lws_cancel_service(context_);
}

int event_loop::cpuFor(int cpu_index, unsigned hardwareThreads) {
    if (cpu_index < 0 || hardwareThreads == 0) return -1;
    // Index 5 on 4 processors gives 1; a negative index or an unknown processor count gives -1.
    return static_cast<int>(static_cast<unsigned>(cpu_index) % hardwareThreads);
}

void event_loop::serviceWakeups() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& block : live_) {
        std::lock_guard<std::mutex> blockLock(block->mutex);
        // A stopped block gets a writeable callback too: websocket_client_callback sees the flag
        // there and returns -1, which makes the library close the connection.
        if (block->wsi && (block->wantWritable || block->stop.load())) {
            block->wantWritable = false;
            lws_callback_on_writable(block->wsi);
        }
    }
}

void event_loop::startBlock(const std::shared_ptr<request_info>& block) {
    if (block->stop.load()) return;  // closed before it was started
    block->info.context = context_;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Entered before the connect call, which can run callbacks on the block before it returns.
        // The lock is released first, because a callback that called connect() would take mutex_
        // again.
        live_.push_back(block);
    }
    lwsl_user("Connecting to %s:%d%s\n", block->info.address, block->info.port,
              block->info.path);
    lws* wsi = lws_client_connect_via_info(&block->info);
    if (wsi) {
        std::lock_guard<std::mutex> lock(block->mutex);
        // Callbacks during the connect call may already have ended the connection; storing the
        // pointer then would leave a stale one for send() and serviceWakeups().
        if (!block->ended) block->wsi = wsi;
        return;
    }
    // The attempt failed at once. The library may or may not have reported it; make
    // sure the client hears of it exactly once, so its user never waits forever.
    if (!block->closeNotified && !block->stop.load()) {
        block->closeNotified = true;
        block->ended = true;
        static const char kText[] = "connection could not be started";
        if (block->callback) block->callback->on_error(kText, sizeof kText - 1);
    }
    // No connection came out of the call, so the flag is set here to let run() drop the block from
    // live_.
    block->destroyed.store(true);
}

void event_loop::run(int cpu_index) {
    int cpu = cpuFor(cpu_index, std::thread::hardware_concurrency());
    // Processors from 32 up are not bound: index 40 on 64 processors gives 40, and boundCpu()
    // stays -1.
    if (cpu >= 0 && cpu < 32) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0) boundCpu_.store(cpu);
    }
    while (running_.load()) {
        std::shared_ptr<request_info> block;
        bool more = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!pending_.empty()) {
                block = pending_.front();
                pending_.pop_front();
                more = !pending_.empty();
            }
            // Done between service calls, so no callback is using a block that is released here.
            live_.erase(std::remove_if(live_.begin(), live_.end(),
                                       [](const auto& b) { return b->destroyed.load(); }),
                        live_.end());
        }
        if (block) {
            startBlock(block);
            // With three blocks pending, the first two passes cancel the coming wait, so the next
            // block is not held back until some network event ends the poll.
            if (more) lws_cancel_service(context_);
        } else {
            std::this_thread::yield();
        }
        lws_service(context_, 0);
    }
}

namespace {

struct SharedLoops {
    std::atomic<int> lock{0};
    std::unordered_map<std::string, std::unique_ptr<event_loop>> loops;
    bool cleanupRegistered = false;
};

// Never destroyed by static teardown: its loops are stopped by an exit handler that is
// registered after the first loop has initialised OpenSSL, so it runs before OpenSSL's
// own clean-up.
SharedLoops& sharedLoops() {
    static SharedLoops* registry = new SharedLoops;
    return *registry;
}

// An exchange that returns 0 means this thread has taken the lock; the holder releases it by
// storing 0.
void lockRegistry(SharedLoops& registry) {
    while (registry.lock.exchange(1) != 0) std::this_thread::yield();
}

void destroySharedLoops() {
    auto& registry = sharedLoops();
    std::unordered_map<std::string, std::unique_ptr<event_loop>> loops;
    lockRegistry(registry);
    // The loops are taken out under the lock but destroyed after its release, since each
    // destructor joins a thread and other callers would spin all that time.
    loops.swap(registry.loops);
    registry.lock.store(0);
    loops.clear();
}

}  // namespace

event_loop* get_shared_event_loop(const std::string& ca_file, int cpu_index) {
    auto& registry = sharedLoops();
    lockRegistry(registry);
    event_loop* loop = nullptr;
    try {
        auto& slot = registry.loops[ca_file];
        // Only the first call for a path uses cpu_index; later calls get the existing loop. If
        // construction throws, the slot stays empty and the next call tries again.
        if (!slot) slot = std::make_unique<event_loop>(ca_file, cpu_index, true);
        loop = slot.get();
        if (!registry.cleanupRegistered) {
            registry.cleanupRegistered = true;
            std::atexit(destroySharedLoops);
        }
    } catch (...) {
        // Without this release every later caller would spin forever.
        registry.lock.store(0);
        throw;
    }
    registry.lock.store(0);
    return loop;
}

}  // namespace vexo
