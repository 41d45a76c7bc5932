/*
 * Installs and removes systemd unit files and runs the process side of a service: stop signals,
 * status reports, log entries and background work. Install and remove check the unit directory and
 * the names before they change anything, and print one outcome line. At run time a self-pipe joins
 * the parts: startDispatcher creates it and hooks the signals, the signal handler and reportStatus
 * write bytes to it, and waitControl reads them one at a time. startDispatcher has to succeed
 * before waitControl can block for a request.
 */
#include "platform/LinuxServiceShell.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

namespace vexo::platform {

namespace {

// The write end of the running dispatcher's self-pipe, for the signal handler.
std::atomic<int> g_wakeFd{-1};

// Runs in signal context and gets no object pointer, so the descriptor comes from a global atomic.
// write() is async-signal-safe; locks, allocation and stdio must stay out of here.
extern "C" void onServiceStopSignal(int) {
    const int fd = g_wakeFd.load();
    if (fd < 0) return;
    // write() may change errno while the interrupted code is about to read its own, so the old
    // value is put back.
    const int saved = errno;
    const char byte = 's';
    (void)!::write(fd, &byte, 1);
    errno = saved;
}

bool hasControlCharacter(const std::string& text) {
    // Unsigned on purpose: as a signed char a UTF-8 byte such as 0xC3 would be negative, fall
    // below 0x20 and be refused.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// A value of a unit file setting: "%" starts a specifier there.
std::string unitValue(const std::string& text) {
    std::string out;
    for (char c : text) {
        // "50% load" is written as "50%% load", which systemd reads back as a single percent sign.
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

// The program path as one double-quoted word of ExecStart.
std::string execWord(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
        // Keeps the path one word: /opt/a "b" 5% becomes "/opt/a \"b\" 5%%", outer quotes
        // included.
        if (c == '"' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        if (c == '$') out += '$';
        out += c;
    }
    return out + "\"";
}

// 0 when the unit directory can be written, else the system error code.
unsigned long unitDirectoryError(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return static_cast<unsigned long>(errno);
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    // Adding or deleting an entry needs write and search permission on the directory itself, not
    // on the unit file.
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return static_cast<unsigned long>(errno);
    return 0;
}

}  // namespace

LinuxServiceShellOptions LinuxServiceShellOptions::fromEnvironment() {
    LinuxServiceShellOptions options;
    // A variable that is set but empty counts as unset, so the default path stays.
    if (const char* dir = std::getenv("VEXO_SYSTEMD_UNIT_DIR"); dir && *dir) options.unitDirectory = dir;
    if (const char* socket = std::getenv("VEXO_SYSLOG_SOCKET"); socket && *socket) options.syslogSocket = socket;
    return options;
}

LinuxServiceShell::LinuxServiceShell(LinuxServiceShellOptions options) : options_(std::move(options)) {}

LinuxServiceShell::~LinuxServiceShell() {
    // Work that is still running may report its status through the pipe, so it is joined before
    // the pipe closes. The earlier signal actions also go back before that.
    joinWork();
    if (handlersInstalled_) {
        ::sigaction(SIGTERM, &previousTerm_, nullptr);
        ::sigaction(SIGINT, &previousInt_, nullptr);
    }
    // Clears the global only if it still holds this object's descriptor; another shell that
    // started its dispatcher later keeps its own.
    int expected = wake_[1];
    if (expected >= 0) g_wakeFd.compare_exchange_strong(expected, -1);
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
}

bool LinuxServiceShell::isValidServiceName(const std::string& name) {
    if (name.empty() || name.size() > 83 || name[0] == '.') return false;
    for (char c : name) {
        // Spelled-out ranges do not depend on the locale. "/" is not among them, so a name cannot
        // lead out of the unit directory.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.' || c == ':';
        if (!ok) return false;
    }
    return true;
}

std::string LinuxServiceShell::unitPath(const std::string& name) const {
    // Joins the name unchecked; install and remove validate it before they call this.
    return options_.unitDirectory + "/" + name + ".service";
}

// Dependency names go in as they are, so install validates them first; the display name and the
// paths are escaped here.
std::string LinuxServiceShell::unitText(const ServiceInstallRequest& request, const std::string& programPath) const {
    std::string text;
    text += "[Unit]\n";
    text += "Description=" + unitValue(request.displayName) + "\n";
    text += "Wants=network-online.target\n";
    text += "After=network-online.target\n";
    for (const auto& dependency : request.dependencies) {
        // Requires sets no start order by itself, hence the After line: "db" gives
        // Requires=db.service and After=db.service.
        text += "Requires=" + dependency + ".service\n";
        text += "After=" + dependency + ".service\n";
    }
    text += "\n[Service]\n";
    // With this type systemd counts the unit as started only once READY=1 arrives, which
    // notifyReady sends.
    text += "Type=notify\n";
    text += "NotifyAccess=main\n";
    text += "ExecStart=" + execWord(programPath) + "\n";
    // The deployment's variables (serial-number key, log path); the file may be absent.
    text += "EnvironmentFile=-" + unitValue(options_.environmentDirectory + "/" + request.name + ".env") + "\n";
    text += "Restart=on-failure\n";
    text += "RestartSec=5\n";
    text += "TimeoutStopSec=30\n";
    text += "\n[Install]\n";
    text += "WantedBy=multi-user.target\n";
    return text;
}

void LinuxServiceShell::print(const char* format, const std::string& text) {
    // The format must hold exactly one %s. The flush brings the line out at once even when the
    // stream is a buffered file or pipe.
    std::fprintf(options_.out, format, text.c_str());
    std::fflush(options_.out);
}

void LinuxServiceShell::printError(const char* format, unsigned long error) {
    std::fprintf(options_.out, format, error);
    std::fflush(options_.out);
}

void LinuxServiceShell::install(const ServiceInstallRequest& request) {
    std::string program = options_.programPath;
    if (program.empty()) {
        char buffer[PATH_MAX];
        // readlink() writes no terminating zero, so the string is built from the returned length.
        const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
        if (n <= 0) return printError("GetModuleFileName failed w/err 0x%08lx\n", static_cast<unsigned long>(errno));
        program.assign(buffer, static_cast<std::size_t>(n));
    }
    // A line break in the path would start a setting of its own in the unit file.
    if (program.empty() || program[0] != '/' || hasControlCharacter(program))
        return printError("GetModuleFileName failed w/err 0x%08lx\n", kErrorInvalidName);

    if (unsigned long error = unitDirectoryError(options_.unitDirectory))
        return printError("OpenSCManager failed w/err 0x%08lx\n", error);

    bool valid = isValidServiceName(request.name) && request.displayName.size() <= 99 &&
                 !hasControlCharacter(request.displayName) && !hasControlCharacter(options_.environmentDirectory);
    // One bad dependency name refuses the whole install; an empty list passes.
    for (const auto& dependency : request.dependencies) valid = valid && isValidServiceName(dependency);
    if (!valid) return printError("CreateService failed w/err 0x%08lx\n", kErrorInvalidName);

    const std::string text = unitText(request, program);
    // mkostemp() replaces the six X in place, so temp then holds the real file name. The file lies
    // in the unit directory because link() cannot cross file systems.
    std::string temp = options_.unitDirectory + "/." + request.name + ".service.XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return printError("CreateService failed w/err 0x%08lx\n", static_cast<unsigned long>(errno));
    std::size_t done = 0;
    int error = 0;
    while (done < text.size() && error == 0) {
        // write() may take only part of the text; done marks where the next pass goes on. After
        // EINTR neither done nor error changes, so the same call is repeated.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno != EINTR) error = errno;
        if (n > 0) done += static_cast<std::size_t>(n);
    }
    // mkostemp() creates the file readable by its owner only, so the mode is widened. The sync
    // comes before link(), so the contents are on disk before the final name appears.
    if (error == 0 && (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0)) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    // link() never replaces: a service of that name that exists already stays as it is.
    if (error == 0 && ::link(temp.c_str(), unitPath(request.name).c_str()) != 0) error = errno;
    ::unlink(temp.c_str());
    // The temporary name has been removed on success and failure alike; after a successful link()
    // the file lives on under its final name.
    if (error != 0) {
        const unsigned long code = error == EEXIST ? kErrorServiceExists : static_cast<unsigned long>(error);
        return printError("CreateService failed w/err 0x%08lx\n", code);
    }
    print("%s is installed.\n", request.name);
}

void LinuxServiceShell::remove(const std::string& name) {
    if (unsigned long error = unitDirectoryError(options_.unitDirectory))
        return printError("OpenSCManager failed w/err 0x%08lx\n", error);
    if (!isValidServiceName(name)) return printError("OpenService failed w/err 0x%08lx\n", kErrorInvalidName);
    const std::string path = unitPath(name);
    struct stat st {};
    // lstat() looks at the entry itself, so a symbolic link whose target is gone still counts as
    // present and can be removed.
    if (::lstat(path.c_str(), &st) != 0) {
        const unsigned long code = errno == ENOENT ? kErrorServiceDoesNotExist : static_cast<unsigned long>(errno);
        return printError("OpenService failed w/err 0x%08lx\n", code);
    }
    // Nothing is stopped: the manager keeps a running service until it is told.
    if (::unlink(path.c_str()) != 0)
        return printError("DeleteService failed w/err 0x%08lx\n", static_cast<unsigned long>(errno));
    print("%s is removed.\n", name);
}

// May be called again: an existing pipe and installed handlers are kept. On false, error holds the
// errno of the step that failed.
bool LinuxServiceShell::startDispatcher(const std::string&, unsigned long& error) {
    error = 0;
    if (wake_[0] < 0) {
        if (::pipe2(wake_, O_CLOEXEC) != 0) {
            error = static_cast<unsigned long>(errno);
            wake_[0] = wake_[1] = -1;
            return false;
        }
        // A full pipe must never block the signal handler.
        (void)::fcntl(wake_[1], F_SETFL, O_NONBLOCK);
    }
    // Stored before the handlers go in, so the very first signal already finds a descriptor.
    g_wakeFd.store(wake_[1]);
    struct sigaction sa {};
    sa.sa_handler = onServiceStopSignal;
    sigemptyset(&sa.sa_mask);
    // Interrupted system calls that can be restarted resume after the signal; the stop request
    // travels through the pipe and needs no EINTR.
    sa.sa_flags = SA_RESTART;
    // A second installation would save our own handler as the previous action, and the destructor
    // could no longer restore the real one.
    if (!handlersInstalled_) {
        if (::sigaction(SIGTERM, &sa, &previousTerm_) != 0) {
            error = static_cast<unsigned long>(errno);
            return false;
        }
        // If this fails, SIGTERM is put back here, because the destructor restores nothing while
        // handlersInstalled_ is false.
        if (::sigaction(SIGINT, &sa, &previousInt_) != 0) {
            error = static_cast<unsigned long>(errno);
            ::sigaction(SIGTERM, &previousTerm_, nullptr);
            return false;
        }
        handlersInstalled_ = true;
    }
    return true;
}

// Blocks until one byte arrives. A 0 does not mean the service should end: the 'r' of a status
// report gives it too, as do a missing pipe and a read error.
unsigned long LinuxServiceShell::waitControl() {
    if (wake_[0] < 0) return 0;
    char byte = 0;
    for (;;) {
        const ssize_t n = ::read(wake_[0], &byte, 1);
        if (n == 1) return byte == 's' ? kControlStop : 0;
        if (n < 0 && errno == EINTR) continue;
        return 0;
    }
}

void LinuxServiceShell::reportStatus(const std::string&, const ServiceStatus& status) {
    std::string text;
    switch (status.currentState) {
        case kServiceStartPending: text = "STATUS=Starting"; break;
        case kServiceRunning: text = "STATUS=Running"; break;
        case kServiceStopPending: text = "STOPPING=1\nSTATUS=Stopping"; break;
        case kServiceStopped: {
            char buffer[96];
            // Exit code 1066 with specific code 3 gives "STATUS=Stopped w/err 0x0000042a (3)".
            if (status.win32ExitCode == 0)
                std::snprintf(buffer, sizeof buffer, "STATUS=Stopped");
            else
                std::snprintf(buffer, sizeof buffer, "STATUS=Stopped w/err 0x%08lx (%lu)", status.win32ExitCode,
                              status.serviceSpecificExitCode);
            text = buffer;
            break;
        }
        default: text = "STATUS=State " + std::to_string(status.currentState); break;
    }
    (void)::sd_notify(0, text.c_str());
    // Wakes waitControl after a report. The write end does not block, so with a full pipe the byte
    // is dropped and the reporter goes on.
    if (wake_[1] >= 0) {
        const char byte = 'r';
        (void)!::write(wake_[1], &byte, 1);
    }
}

void LinuxServiceShell::notifyReady() { (void)::sd_notify(0, "READY=1"); }

void LinuxServiceShell::logEvent(const std::string& source, const std::string& message, ServiceEventType type) {
    // The facility and the severity share one number: an error is 24 | 3 = 27 and starts with
    // "<27>", an information entry is 24 | 6 = 30.
    const int priority = LOG_DAEMON | (type == ServiceEventType::Error ? LOG_ERR : LOG_INFO);
    char stamp[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    // If the local time cannot be found, the stamp stays empty and the entry is still sent.
    if (::localtime_r(&now, &local)) std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
    const std::string datagram = "<" + std::to_string(priority) + ">" + stamp + " " + source + "[" +
                                 std::to_string(::getpid()) + "]: " + message;

    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The >= keeps room for the terminating zero that the copy below includes; an entry for a
    // longer path is dropped.
    if (options_.syslogSocket.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, options_.syslogSocket.c_str(), options_.syslogSocket.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;  // no log service: nothing is written, as with an unknown event source
    (void)::sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                   sizeof address);
    ::close(fd);
}

bool LinuxServiceShell::submitWork(std::function<void()> work, unsigned long& error) {
    return work_.start(std::move(work), error);
}

void LinuxServiceShell::joinWork() { work_.join(); }

}  // namespace vexo::platform
