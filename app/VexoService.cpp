/*
 * Runs the gateway on a worker thread and ties its end to the service's stop call. onStart submits
 * serviceWorker, which goes through settings, pause, devices and main loop in that order; onStop
 * raises stop_ and blocks until the worker sets stopped_. Every failed start-up step leaves
 * through failed().
 */
#include "app/VexoService.h"

#include <csignal>
#include <system_error>

#include "app/AppManager.h"
#include "app/GatewaySteps.h"
#include "core/ConfigManager.h"
#include "core/Log.h"

namespace vexo {

using platform::ServiceEventType;

CVEXOService::CVEXOService(platform::ServiceShell& shell, std::string serviceName, bool canStop,
                           bool canShutdown, bool canPauseContinue, VexoServiceOptions options)
    : CServiceBase(shell, std::move(serviceName), canStop, canShutdown, canPauseContinue),
      options_(std::move(options)) {
    if (!options_.app) options_.app = AppManager::getInstance();
}

// The work item holds this, so it is joined before the members it uses are destroyed.
CVEXOService::~CVEXOService() { shell().joinWork(); }

void CVEXOService::onStart(const std::vector<std::string>&) {
    logEvent("Starting tarvex service", ServiceEventType::Information);
    unsigned long error = 0;
    if (!shell().submitWork([this] { serviceWorker(); }, error))
        throw std::system_error(static_cast<int>(error), std::system_category());
}

void CVEXOService::onStop() {
    logEvent("Stopping tarvex service", ServiceEventType::Information);
    stop_.request(SIGTERM);
    std::unique_lock<std::mutex> lock(stoppedMutex_);
    // The predicate also covers a worker that finished earlier: stopped_ is already true and the
    // wait returns at once.
    stoppedChanged_.wait(lock, [this] { return stopped_; });
}

void CVEXOService::signalStopped() {
    std::lock_guard<std::mutex> lock(stoppedMutex_);
    stopped_ = true;
    stoppedChanged_.notify_all();
}

// The stopped event comes before the pause, so onStop need not sit through it, and only after
// gateway.stop(). A stop request ends the pause early; the exit code is reported last, once the
// log file is closed.
void CVEXOService::failed(GatewaySteps& gateway, unsigned long exitCode) {
    gateway.stop();
    signalStopped();
    stop_.waitFor(options_.failurePauseMs);
    closeLogFile();
    reportFailure(exitCode);
}

void CVEXOService::serviceWorker() {
    openLogFile();
    logEvent("tarvex: Loading settings file", ServiceEventType::Information);

    GatewaySteps gateway(options_.app, options_.withServerLink);
    try {
        gateway.startIo();
    } catch (const std::system_error& e) {
        logError("Start I/O thread", static_cast<unsigned long>(e.code().value()));
        return failed(gateway, kExitStartupFailed);
    }
    if (!gateway.loadSettings()) {
        logEvent("tarvex: Error loading settings file", ServiceEventType::Error);
        return failed(gateway, kExitStartupFailed);
    }
    logEvent("tarvex: Settings file loaded", ServiceEventType::Information);

    // A stop request cuts the pause short; the start-up steps still complete, and
    // the main loop then makes no pass.
    stop_.waitFor(ConfigManager::getInstance()->getInitSleep());
    if (!gateway.initDevices()) {
        VLOG_ERROR << "Error in initDevices";
        logEvent("tarvex: Error initializing devices, review configuration", ServiceEventType::Error);
        return failed(gateway, kExitStartupFailed);
    }
    // Reached only when settings and devices succeeded, so a failed start never reports ready.
    shell().notifyReady();

    gateway.mainLoop(stop_);
    gateway.stop();
    // Set after gateway.stop(), so onStop cannot return while the gateway is still being stopped.
    signalStopped();
    closeLogFile();
}

}  // namespace vexo
