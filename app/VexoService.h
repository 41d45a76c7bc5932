#pragma once
// The gateway as a service: onStart hands the start-up and the main loop to a worker
// on a thread of its own; onStop sets the stop flag and waits until the worker has
// finished (the stopped event).
//
// Event-log entries, in order: "Starting tarvex service", "tarvex: Loading settings
// file", "tarvex: Settings file loaded" (or "tarvex: Error loading settings file"),
// then "Stopping tarvex service" when the stop request comes. The service reports
// itself ready once the devices are initialised.
//
// A worker whose start-up fails (no settings, devices not initialised) ends the
// service with the stopped state and a service-specific exit code, so the manager
// sees a failure and can start it again.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/ServiceBase.h"
#include "app/StopSignal.h"

namespace vexo {

class AppManager;

struct VexoServiceOptions {
    // The application object the worker runs; null: AppManager::getInstance().
    std::shared_ptr<AppManager> app;
    // Whether the worker starts and stops the process-wide WebSocket client.
    bool withServerLink = true;
    // Pause of a failed worker before it closes the log file.
    int failurePauseMs = 2000;
};

// Service-specific exit code of a failed start-up (the process's exit status).
inline constexpr unsigned long kExitStartupFailed = 1;

class CVEXOService : public CServiceBase {
public:
    CVEXOService(platform::ServiceShell& shell, std::string serviceName, bool canStop = true,
                 bool canShutdown = true, bool canPauseContinue = false, VexoServiceOptions options = {});
    ~CVEXOService() override;

    // The work item: start-up steps and main loop until the stop flag is set.
    void serviceWorker();
    bool stopRequested() const { return stop_.requested(); }

protected:
    void onStart(const std::vector<std::string>& args) override;
    void onStop() override;

private:
    void signalStopped();
    void failed(class GatewaySteps& gateway, unsigned long exitCode);

    VexoServiceOptions options_;
    StopSignal stop_;  // the stop flag, with a wake-up for the worker's pauses
    std::mutex stoppedMutex_;
    std::condition_variable stoppedChanged_;
    bool stopped_ = false;  // the stopped event: manual reset, never reset
};

}  // namespace vexo
