#pragma once
// What the service program needs from the system's service manager: registering and
// deleting the service, delivering control requests (stop), taking state reports,
// writing event-log entries and running the long work item on a thread of its own.
//
// LinuxServiceShell (platform/LinuxServiceShell.h) is the real one: a systemd unit
// file, SIGTERM as the stop request, the notify protocol for state reports and
// syslog for the entries. RecordingServiceShell below records every call and takes
// control requests from the test, so no test touches the host's service manager.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexo::platform {

// Service states, control codes and accepted-control bits, as the service code
// counts them.
inline constexpr unsigned long kServiceStopped = 1;
inline constexpr unsigned long kServiceStartPending = 2;
inline constexpr unsigned long kServiceStopPending = 3;
inline constexpr unsigned long kServiceRunning = 4;
inline constexpr unsigned long kServiceContinuePending = 5;
inline constexpr unsigned long kServicePausePending = 6;
inline constexpr unsigned long kServicePaused = 7;

inline constexpr unsigned long kControlStop = 1;
inline constexpr unsigned long kControlPause = 2;
inline constexpr unsigned long kControlContinue = 3;
inline constexpr unsigned long kControlInterrogate = 4;
inline constexpr unsigned long kControlShutdown = 5;

inline constexpr unsigned long kAcceptStop = 1;
inline constexpr unsigned long kAcceptPauseContinue = 2;
inline constexpr unsigned long kAcceptShutdown = 4;

inline constexpr unsigned long kServiceOwnProcess = 16;
inline constexpr unsigned long kServiceDemandStart = 3;

// System error codes the shell reports in its printed outcomes.
inline constexpr unsigned long kErrorInvalidName = 123;               // 0x7b
inline constexpr unsigned long kErrorServiceDoesNotExist = 1060;     // 0x424
inline constexpr unsigned long kErrorServiceSpecific = 1066;         // 0x42a
inline constexpr unsigned long kErrorFailedServiceControllerConnect = 1063;  // 0x427
inline constexpr unsigned long kErrorServiceExists = 1073;           // 0x431

struct ServiceStatus {
    unsigned long serviceType = kServiceOwnProcess;
    unsigned long currentState = kServiceStartPending;
    unsigned long controlsAccepted = 0;
    unsigned long win32ExitCode = 0;
    unsigned long serviceSpecificExitCode = 0;
    unsigned long checkPoint = 0;
    unsigned long waitHint = 0;
};

enum class ServiceEventType { Information, Error };

struct ServiceInstallRequest {
    std::string name;
    std::string displayName;
    unsigned long startType = kServiceDemandStart;
    std::vector<std::string> dependencies;
    std::string account;
    std::string password;  // empty: none
};

class ServiceShell {
public:
    virtual ~ServiceShell() = default;

    // Registers the service (this program, by its absolute path) and prints the
    // outcome: "<name> is installed." or the failed step with its error code.
    virtual void install(const ServiceInstallRequest& request) = 0;
    // Deletes the service's registration and prints the outcome.
    virtual void remove(const std::string& name) = 0;

    // Makes this process the service's dispatcher (control requests start to be
    // delivered). False, with a system error code, when it cannot.
    virtual bool startDispatcher(const std::string& name, unsigned long& error) = 0;
    // Blocks until a control request arrives (its code) or a state was reported (0).
    virtual unsigned long waitControl() = 0;
    // Hands the service's state to the manager.
    virtual void reportStatus(const std::string& name, const ServiceStatus& status) = 0;
    // The service has finished its start-up and does its work.
    virtual void notifyReady() = 0;
    // One event-log entry: the source (the service name) and the message.
    virtual void logEvent(const std::string& source, const std::string& message, ServiceEventType type) = 0;
    // Starts the long work item on a thread of its own; false, with a system error
    // code, when it cannot be started.
    virtual bool submitWork(std::function<void()> work, unsigned long& error) = 0;
    // Waits until every work item has ended.
    virtual void joinWork() = 0;
};

// The threads of a shell's work items.
class WorkThreads {
public:
    ~WorkThreads() { join(); }
    // False, with the system error code, when the thread cannot be created.
    bool start(std::function<void()> work, unsigned long& error);
    // Joins every thread started so far.
    void join();

private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

// Records every call; control requests come from postControl. The work items run on
// threads of their own, as with the real shell.
class RecordingServiceShell : public ServiceShell {
public:
    struct Event {
        std::string source;
        std::string message;
        ServiceEventType type;
    };

    ~RecordingServiceShell() override;

    void install(const ServiceInstallRequest& request) override;
    void remove(const std::string& name) override;
    bool startDispatcher(const std::string& name, unsigned long& error) override;
    unsigned long waitControl() override;
    void reportStatus(const std::string& name, const ServiceStatus& status) override;
    void notifyReady() override;
    void logEvent(const std::string& source, const std::string& message, ServiceEventType type) override;
    bool submitWork(std::function<void()> work, unsigned long& error) override;
    void joinWork() override;

    // Test side.
    void postControl(unsigned long code);
    void failDispatcher(unsigned long error) { dispatcherError_ = error; }
    void failWork(unsigned long error) { workError_ = error; }

    std::vector<ServiceInstallRequest> installs() const;
    std::vector<std::string> removes() const;
    std::vector<std::string> dispatchers() const;
    std::vector<ServiceStatus> statuses() const;
    std::vector<Event> events() const;
    std::vector<std::string> eventMessages() const;
    int readyCount() const;
    // Blocks until the predicate over the recorded event messages holds.
    void waitForEvents(const std::function<bool(const std::vector<std::string>&)>& done) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<ServiceInstallRequest> installs_;
    std::vector<std::string> removes_;
    std::vector<std::string> dispatchers_;
    std::vector<ServiceStatus> statuses_;
    std::vector<Event> events_;
    int ready_ = 0;
    std::deque<unsigned long> controls_;
    unsigned long reportsSeen_ = 0;
    unsigned long reports_ = 0;
    unsigned long dispatcherError_ = 0;
    unsigned long workError_ = 0;
    WorkThreads work_;
};

}  // namespace vexo::platform
