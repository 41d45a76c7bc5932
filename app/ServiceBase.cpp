/*
 * Drives one service through its life: the static runner starts the dispatcher, runs the start
 * hook, then hands control requests to the matching handler until the stopped state is seen. Every
 * handler goes through one wrapper that reports a state, calls the overridable hook and reports
 * the outcome. All reports end in one function that updates the status under the mutex, which lets
 * other threads read the state or report a failure while the runner waits for controls.
 */
#include "app/ServiceBase.h"

#include <cstdio>
#include <system_error>

namespace vexo {

using namespace platform;

CServiceBase::CServiceBase(ServiceShell& shell, std::string serviceName, bool canStop, bool canShutdown,
                           bool canPauseContinue)
    : shell_(shell), name_(std::move(serviceName)) {
    status_.serviceType = kServiceOwnProcess;
    status_.currentState = kServiceStartPending;
    status_.controlsAccepted = (canStop ? kAcceptStop : 0) | (canShutdown ? kAcceptShutdown : 0) |
                               (canPauseContinue ? kAcceptPauseContinue : 0);
}

CServiceBase::~CServiceBase() = default;

bool CServiceBase::runAsService(CServiceBase& service, unsigned long& error) {
    error = 0;
    // The start hook runs on this thread, inside serviceEntry, so no control is read until onStart
    // returns. Long work therefore belongs on another thread.
    if (!service.shell_.startDispatcher(service.name_, error)) return false;
    service.serviceEntry({service.name_});
    if (service.registered_) {
        while (service.status().currentState != kServiceStopped) {
            // A result of 0 carries no control and only leads to another look at the state, which
            // may have become stopped through a report from elsewhere.
            const unsigned long control = service.shell_.waitControl();
            if (control != 0) service.controlHandler(control);
        }
    }
    service.shell_.joinWork();
    return true;
}

void CServiceBase::serviceEntry(const std::vector<std::string>& args) {
    // The dispatcher delivers the controls of this service from now on.
    registered_ = true;
    handleStart(args);
}

void CServiceBase::controlHandler(unsigned long control) {
    switch (control) {
        case kControlStop: handleStop(); break;
        case kControlPause: handlePause(); break;
        case kControlContinue: handleContinue(); break;
        case kControlShutdown: handleShutdown(); break;
        default: break;  // interrogate and anything else
    }
}

namespace {
// Works as a marker only while no real service state has the value 0.
constexpr unsigned long kNoReport = 0;
}  // namespace

// How a wrapper reports around its hook.
struct CServiceBase::HookReports {
    unsigned long before;     // kNoReport: none
    unsigned long after;
    const char* operation;    // in "<operation> failed w/err 0x..."
    const char* failedEntry;  // the error entry for any other failure
    unsigned long onFailure;  // kNoReport: none
    bool failureCarriesCode;  // the system error code becomes the exit code
};

// The final report sits inside the try block, so a throwing hook skips it and the failure state is
// reported instead. For example, a stop hook that throws system error 5 while the service runs
// gives stop pending, the entry "Service Stop failed w/err 0x00000005", then running again with
// exit code 0.
void CServiceBase::runHook(const HookReports& reports, const std::function<void()>& hook) {
    try {
        if (reports.before != kNoReport) reportStatus(reports.before);
        hook();
        reportStatus(reports.after);
    } catch (const std::system_error& e) {
        // Must precede the catch-all below, which has no access to the error code.
        const auto code = static_cast<unsigned long>(e.code().value());
        logError(reports.operation, code);
        if (reports.onFailure != kNoReport) reportStatus(reports.onFailure, reports.failureCarriesCode ? code : 0);
    } catch (...) {
        logEvent(reports.failedEntry, ServiceEventType::Error);
        if (reports.onFailure != kNoReport) reportStatus(reports.onFailure);
    }
}

void CServiceBase::handleStart(const std::vector<std::string>& args) {
    // Only a failed start passes the system error code on as the exit code, because only here does
    // the failure itself end in the stopped state.
    runHook({kServiceStartPending, kServiceRunning, "Service Start", "Service failed to start.", kServiceStopped, true},
            [&] { onStart(args); });
}

void CServiceBase::handleStop() {
    // Read before runHook reports stop pending, which would overwrite the state to return to if
    // the hook fails.
    const unsigned long original = status().currentState;
    runHook({kServiceStopPending, kServiceStopped, "Service Stop", "Service failed to stop.", original, false},
            [&] { onStop(); });
}

void CServiceBase::handlePause() {
    runHook({kServicePausePending, kServicePaused, "Service Pause", "Service failed to pause.", kServiceRunning, false},
            [&] { onPause(); });
}

void CServiceBase::handleContinue() {
    runHook({kServiceContinuePending, kServiceRunning, "Service Continue", "Service failed to resume.", kServicePaused,
             false},
            [&] { onContinue(); });
}

void CServiceBase::handleShutdown() {
    // With no report before the hook and none on failure, a throwing shutdown hook leaves the
    // state as it was and adds only the log entry.
    runHook({kNoReport, kServiceStopped, "Service Shutdown", "Service failed to shut down.", kNoReport, false},
            [&] { onShutdown(); });
}

void CServiceBase::onStart(const std::vector<std::string>&) {}
void CServiceBase::onStop() {}
void CServiceBase::onPause() {}
void CServiceBase::onContinue() {}
void CServiceBase::onShutdown() {}

ServiceStatus CServiceBase::status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

int CServiceBase::exitStatus() const {
    const ServiceStatus s = status();
    if (s.win32ExitCode == 0) return 0;
    // Codes 1 to 255 pass through unchanged, so 3 gives 3. Larger ones become 1, since a POSIX
    // exit status keeps only eight bits and 256 would read as 0.
    if (s.win32ExitCode == kErrorServiceSpecific && s.serviceSpecificExitCode > 0 &&
        s.serviceSpecificExitCode < 256)
        return static_cast<int>(s.serviceSpecificExitCode);
    return 1;
}

void CServiceBase::reportStatus(unsigned long state, unsigned long win32ExitCode, unsigned long waitHint) {
    report(state, win32ExitCode, 0, waitHint);
}

void CServiceBase::reportFailure(unsigned long serviceSpecificExitCode) {
    report(kServiceStopped, kErrorServiceSpecific, serviceSpecificExitCode, 0);
}

void CServiceBase::report(unsigned long state, unsigned long win32ExitCode, unsigned long specific,
                          unsigned long waitHint) {
    ServiceStatus copy;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Test and update share one lock, so when two threads report at once, nothing can follow
        // the first stopped report.
        if (stoppedReported_) return;
        status_.currentState = state;
        status_.win32ExitCode = win32ExitCode;
        status_.serviceSpecificExitCode = specific;
        status_.waitHint = waitHint;
        // The counter starts at 1 and is never reset: start pending gets 1, running 0, a later
        // stop pending 2, stopped 0.
        status_.checkPoint = (state == kServiceRunning || state == kServiceStopped) ? 0 : checkPoint_++;
        if (state == kServiceStopped) stoppedReported_ = true;
        copy = status_;
    }
    // Called with the mutex released, on a copy, so a shell that calls back into status() does not
    // deadlock.
    shell_.reportStatus(name_, copy);
}

void CServiceBase::logEvent(const std::string& message, ServiceEventType type) {
    shell_.logEvent(name_, message, type);
}

void CServiceBase::logError(const std::string& operation, unsigned long error) {
    char text[260];
    std::snprintf(text, sizeof text, "%s failed w/err 0x%08lx", operation.c_str(), error);
    logEvent(text, ServiceEventType::Error);
}

}  // namespace vexo
