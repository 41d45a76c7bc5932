#pragma once
// The service base: connects one service to the service manager through a
// platform::ServiceShell, reports its state (with check points), writes event-log
// entries and wraps the hooks that a service overrides.
//
// A hook reports a failure by throwing: a std::system_error carries a system error
// code (logged as "<operation> failed w/err 0x%08lx"), anything else gives the fixed
// error entry of the wrapper ("Service failed to start." ...).
//
// Once the stopped state is reported no later report changes it: a service whose work
// failed stays failed even when a stop request completes after it.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ServiceShell.h"

namespace vexo {

class CServiceBase {
public:
    CServiceBase(platform::ServiceShell& shell, std::string serviceName, bool canStop = true,
                 bool canShutdown = true, bool canPauseContinue = false);
    virtual ~CServiceBase();
    CServiceBase(const CServiceBase&) = delete;
    CServiceBase& operator=(const CServiceBase&) = delete;

    // Runs the service under the manager: starts it, delivers control requests and
    // returns once it has stopped and its work has ended. False, with the system
    // error code, when the dispatcher cannot start.
    static bool runAsService(CServiceBase& service, unsigned long& error);

    // The dispatcher's calls.
    void serviceEntry(const std::vector<std::string>& args);
    void controlHandler(unsigned long control);

    void handleStart(const std::vector<std::string>& args);
    void handleStop();
    void handlePause();
    void handleContinue();
    void handleShutdown();

    const std::string& name() const { return name_; }
    platform::ServiceStatus status() const;
    // Exit status of the process for the last state: 0 after a clean stop, the
    // service-specific code after a failure of the service's own, 1 after any other.
    int exitStatus() const;

protected:
    virtual void onStart(const std::vector<std::string>& args);
    virtual void onStop();
    virtual void onPause();
    virtual void onContinue();
    virtual void onShutdown();

    void reportStatus(unsigned long state, unsigned long win32ExitCode = 0, unsigned long waitHint = 0);
    // The stopped state after a failure of the service's own work.
    void reportFailure(unsigned long serviceSpecificExitCode);
    void logEvent(const std::string& message, platform::ServiceEventType type);
    void logError(const std::string& operation, unsigned long error);

    platform::ServiceShell& shell() { return shell_; }

private:
    struct HookReports;
    void runHook(const HookReports& reports, const std::function<void()>& hook);
    void report(unsigned long state, unsigned long win32ExitCode, unsigned long specific, unsigned long waitHint);

    platform::ServiceShell& shell_;
    std::string name_;
    mutable std::mutex mutex_;
    platform::ServiceStatus status_;
    bool registered_ = false;
    bool stoppedReported_ = false;
    unsigned long checkPoint_ = 1;
};

}  // namespace vexo
