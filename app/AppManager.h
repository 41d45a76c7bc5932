#pragma once
// The process-wide application object: owns the asynchronous I/O context shared by
// the network devices (and the thread that runs it), performs the device start-up
// step and one pass of the main loop, and stops devices and queues at the end.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/AppServices.h"

namespace vexo {

class AppManager {
public:
    static std::shared_ptr<AppManager> getInstance();

    explicit AppManager(std::shared_ptr<AppServices> services = managerServices());
    virtual ~AppManager();
    AppManager(const AppManager&) = delete;
    AppManager& operator=(const AppManager&) = delete;

    // The device start-up step: open every queue; queue "001" must be registered and
    // open (else false, nothing else done); remember the time of its newest message;
    // start the devices; write every modified writable block once. The argument is
    // not used (start-up passes true, a received configuration false).
    bool initDevices(bool atStartup = true);

    asio::io_context& getIoContext() { return ioContext_; }
    std::string getStartupQueueTime() const;

    // Stops the expression thread (it writes to the devices), stops the devices, then
    // closes the queues. Safe to call more than once.
    void shutdown();

    // Settings::load through the services.
    bool loadSettings();
    // One pass of the main loop: tick devices, read pass, maintenance step.
    void runCycle();

    // Takes a work guard on the I/O context and starts the thread that runs it.
    // Throws std::system_error when the thread cannot be created.
    void startIoThread();
    // Releases the work guard, stops the context and joins its thread (idempotent).
    void stopIoThread();
    bool isIoThreadRunning() const;

    void setServices(std::shared_ptr<AppServices> services);

private:
    std::shared_ptr<AppServices> services() const;

    mutable std::mutex mutex_;
    std::shared_ptr<AppServices> services_;
    std::string startupQueueTime_;

    asio::io_context ioContext_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> workGuard_;
    std::thread ioThread_;
};

// Body of the I/O thread: runs the context's event loop until it is stopped.
void runIoContext(asio::io_context& context);

}  // namespace vexo
