#include "app/AppManager.h"

#include "core/Log.h"
#include "app/Settings.h"

namespace vexo {

std::shared_ptr<AppManager> AppManager::getInstance() {
    // Never destroyed by the static teardown: the program entries stop it in order
    // (shutdown, stopIoThread) while every other manager still exists.
    static auto* holder = new std::shared_ptr<AppManager>(std::make_shared<AppManager>());
    return *holder;
}

AppManager::AppManager(std::shared_ptr<AppServices> services) : services_(std::move(services)) {}

AppManager::~AppManager() {
    shutdown();
    stopIoThread();
}

void AppManager::setServices(std::shared_ptr<AppServices> services) {
    std::lock_guard<std::mutex> lock(mutex_);
    services_ = std::move(services);
}

std::shared_ptr<AppServices> AppManager::services() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return services_;
}

bool AppManager::loadSettings() {
    auto s = services();
    return s && s->loadSettings();
}

bool AppManager::initDevices(bool /*atStartup*/) {
    auto s = services();
    if (!s) return false;
    s->openQueues();
    std::string lastTime;
    if (!s->mainQueueReady(lastTime)) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        startupQueueTime_ = lastTime;
    }
    s->startDevices();
    s->writeDataBlocks();
    return true;
}

std::string AppManager::getStartupQueueTime() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return startupQueueTime_;
}

void AppManager::runCycle() {
    auto s = services();
    if (!s) return;
    s->tickDevices();
    // The read pass and the maintenance step keep away from data blocks and counters
    // while a received configuration replaces them; they resume on the next pass.
    ConfigurationGate::CycleGuard guard;
    if (!guard.acquired()) return;
    s->readDataBlocks();
    s->updateMaintenances();
}

void AppManager::shutdown() {
    auto s = services();
    if (!s) return;
    s->stopExpressions();
    s->stopDevices();
    s->closeQueues();
}

void runIoContext(asio::io_context& context) {
    for (;;) {
        try {
            context.run();
            return;
        } catch (const std::exception& e) {
            // A handler that throws must not end the I/O thread for every device.
            VLOG_ERROR << "AppManager: I/O handler failed: " << e.what();
        }
    }
}

void AppManager::startIoThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ioThread_.joinable()) return;
    ioContext_.restart();
    workGuard_.emplace(asio::make_work_guard(ioContext_));
    try {
        ioThread_ = std::thread([this] { runIoContext(ioContext_); });
    } catch (...) {
        workGuard_.reset();
        throw;
    }
}

void AppManager::stopIoThread() {
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        workGuard_.reset();
        ioContext_.stop();
        t = std::move(ioThread_);
    }
    if (t.joinable()) t.join();
}

bool AppManager::isIoThreadRunning() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ioThread_.joinable();
}

}  // namespace vexo
