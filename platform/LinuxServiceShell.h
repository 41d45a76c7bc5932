#pragma once
// The service shell on Linux with systemd.
//
// - install writes "<unit directory>/<name>.service": Type=notify, ExecStart this
//   program by its absolute path, Restart=on-failure, and the optional environment
//   file "<environment directory>/<name>.env" for the deployment's variables (the
//   serial-number key, the log path). An existing unit is never overwritten.
//   remove deletes the unit file and stops nothing. Neither calls systemctl.
// - The dispatcher takes SIGTERM (and SIGINT, for a run in a terminal) as the stop
//   request.
// - State reports and readiness go out through the notify protocol (NOTIFY_SOCKET;
//   nothing is sent when it is not set).
// - Event-log entries are syslog datagrams (facility daemon, the service name as
//   the tag; information entries at priority info, error entries at err).
// - The work item runs on a thread of its own.
#include <signal.h>

#include <cstdio>
#include <string>

#include "platform/ServiceShell.h"

namespace vexo::platform {

struct LinuxServiceShellOptions {
    std::string unitDirectory = "/etc/systemd/system";
    std::string environmentDirectory = "/etc/vexo";
    std::string syslogSocket = "/dev/log";
    std::string programPath;  // empty: this program (/proc/self/exe)
    std::FILE* out = stdout;   // where install and remove print their outcome

    // The defaults, with VEXO_SYSTEMD_UNIT_DIR and VEXO_SYSLOG_SOCKET taken from the
    // environment when set (tests point them at their own directory and socket).
    static LinuxServiceShellOptions fromEnvironment();
};

class LinuxServiceShell : public ServiceShell {
public:
    explicit LinuxServiceShell(LinuxServiceShellOptions options = LinuxServiceShellOptions::fromEnvironment());
    ~LinuxServiceShell() override;

    void install(const ServiceInstallRequest& request) override;
    void remove(const std::string& name) override;
    bool startDispatcher(const std::string& name, unsigned long& error) override;
    unsigned long waitControl() override;
    void reportStatus(const std::string& name, const ServiceStatus& status) override;
    void notifyReady() override;
    void logEvent(const std::string& source, const std::string& message, ServiceEventType type) override;
    bool submitWork(std::function<void()> work, unsigned long& error) override;
    void joinWork() override;

    // A name the unit directory can hold: 1 to 83 characters (so that the display
    // name "<name> Windows Service" stays within 99) of letters, digits, "_", "-",
    // "." and ":", not starting with ".".
    static bool isValidServiceName(const std::string& name);
    // The unit file's text.
    std::string unitText(const ServiceInstallRequest& request, const std::string& programPath) const;

private:
    void print(const char* format, const std::string& text);
    void printError(const char* format, unsigned long error);
    std::string unitPath(const std::string& name) const;

    LinuxServiceShellOptions options_;
    WorkThreads work_;
    int wake_[2] = {-1, -1};  // self-pipe: 's' stop request, 'r' state reported
    bool handlersInstalled_ = false;
    struct sigaction previousTerm_ {};
    struct sigaction previousInt_ {};
};

}  // namespace vexo::platform
