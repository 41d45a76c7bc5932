// The systemd form of the service shell: unit files in a directory of the test's,
// event-log entries and state reports on sockets the test owns. Nothing here reaches
// the host's service manager or system log.
#include "platform/LinuxServiceShell.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/DatagramSocket.h"
#include "support/FileText.h"
#include "support/TempDir.h"

namespace vexo::platform {
namespace {

namespace fs = std::filesystem;

using test::fileText;

// Directory order is unspecified, so a comparison with a list is reliable for at most one file, as
// in the tests here.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

// Gives each test its own unit directory, log socket path and output stream. Tests change options
// first and then build a shell from them.
class LinuxShell : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(units());
        out = std::tmpfile();
        options.unitDirectory = units();
        options.environmentDirectory = "/etc/vexo";
        // This is just a path; nothing listens on it until a test binds a DatagramSocket there.
        options.syslogSocket = dir.file("log.sock");
        options.out = out;
    }
    void TearDown() override { std::fclose(out); }

    std::string units() const { return dir.file("units"); }
    // What the shell printed since the last call.
    std::string printed() {
        // The stream is used for both writing and reading, and C requires a flush or a reposition
        // when switching from one to the other.
        std::fflush(out);
        std::rewind(out);
        std::string text;
        char buffer[512];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0) text.append(buffer, n);
        std::rewind(out);
        // Without the truncation a short message would be followed by the tail of a longer earlier
        // one. The rewind before it makes the shell's next write start at offset 0.
        EXPECT_EQ(::ftruncate(::fileno(out), 0), 0);
        return text;
    }
    // The request carries no program path; that comes from options.programPath, or from the
    // running program when it is left unset.
    ServiceInstallRequest request(const std::string& name) {
        ServiceInstallRequest r;
        r.name = name;
        r.displayName = name + " Windows Service";
        r.account = "NT AUTHORITY\\LocalService";
        return r;
    }

    test::TempDir dir;
    std::FILE* out = nullptr;
    LinuxServiceShellOptions options;
};

TEST_F(LinuxShell, InstallWritesANotifyUnitThatRestartsOnFailureAndNeverOverwrites) {
    // The path holds a space, a percent sign, a double quote, a dollar sign and a backslash, each
    // of which means something in a systemd command line. The unit must quote the path, double the
    // percent and dollar signs, and put a backslash before the quote and the backslash.
    options.programPath = "/opt/vexo gw/100%\"$x\\/vexoservice";
    LinuxServiceShell(options).install(request("plant1"));
    EXPECT_EQ(printed(), "plant1 is installed.\n");
    const std::string unit = fileText(units() + "/plant1.service");
    // The dash in EnvironmentFile=- tells systemd to carry on when the file does not exist.
    for (const char* line : {"Description=plant1 Windows Service\n", "Type=notify\n",
                             "ExecStart=\"/opt/vexo gw/100%%\\\"$$x\\\\/vexoservice\"\n",
                             "EnvironmentFile=-/etc/vexo/plant1.env\n", "Restart=on-failure\n",
                             "TimeoutStopSec=30\n", "WantedBy=multi-user.target\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
    struct stat st {};
    ASSERT_EQ(::stat((units() + "/plant1.service").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A second install of the name keeps the first unit.
    options.programPath = "/elsewhere/vexoservice";
    LinuxServiceShell(options).install(request("plant1"));
    // 0x431 is 1073, the Windows code for a service that already exists; the shell keeps the
    // Windows wording and codes on Linux.
    EXPECT_EQ(printed(), "CreateService failed w/err 0x00000431\n");
    EXPECT_EQ(fileText(units() + "/plant1.service"), unit);
    // The listing also shows that neither install left a temporary file behind.
    EXPECT_EQ(filesIn(units()), std::vector<std::string>{"plant1.service"});
}

TEST_F(LinuxShell, InstallWithoutAGivenPathNamesThisProgram) {
    LinuxServiceShell(options).install(request("tarvex"));
    EXPECT_EQ(printed(), "tarvex is installed.\n");
    // The kernel's link gives the absolute path of the test binary, which is what the unit must
    // start.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    EXPECT_NE(fileText(units() + "/tarvex.service").find("ExecStart=\"" + self + "\"\n"), std::string::npos);
}

TEST_F(LinuxShell, InstallRefusesWhatWouldLeaveTheUnitDirectoryOrBreakTheUnit) {
    struct Case {
        std::string name;
        std::string program;
        std::string expected;
    };
    // 0x7b is 123, the Windows code for an invalid name. The bad names would leave the directory,
    // hide the file, break a line or start a systemd specifier. A newline in the program path
    // would add a directive of its own to the unit, so it is refused as well, as is a relative
    // path.
    const Case cases[] = {
        {"../evil", "/opt/v", "CreateService failed w/err 0x0000007b\n"},
        {"a/b", "/opt/v", "CreateService failed w/err 0x0000007b\n"},
        {"", "/opt/v", "CreateService failed w/err 0x0000007b\n"},
        {".hidden", "/opt/v", "CreateService failed w/err 0x0000007b\n"},
        {"x\ny", "/opt/v", "CreateService failed w/err 0x0000007b\n"},
        {"50%", "/opt/v", "CreateService failed w/err 0x0000007b\n"},
        {std::string(84, 'n'), "/opt/v", "CreateService failed w/err 0x0000007b\n"},
        {"ok", "/opt/v\nExecStartPre=/bin/evil", "GetModuleFileName failed w/err 0x0000007b\n"},
        {"ok", "relative/v", "GetModuleFileName failed w/err 0x0000007b\n"},
    };
    for (const auto& c : cases) {
        options.programPath = c.program;
        LinuxServiceShell(options).install(request(c.name));
        EXPECT_EQ(printed(), c.expected) << c.name;
        EXPECT_TRUE(filesIn(units()).empty()) << c.name;
    }
    // 83 characters is the longest name accepted; the table above refuses 84.
    EXPECT_TRUE(LinuxServiceShell::isValidServiceName(std::string(83, 'n')));
}

TEST_F(LinuxShell, InstallAndRemoveNeedTheUnitDirectory) {
    options.unitDirectory = dir.file("missing");
    options.programPath = "/opt/v";
    LinuxServiceShell(options).install(request("plant1"));
    // Code 2 is the Windows "file not found". The missing directory is reported, not created.
    EXPECT_EQ(printed(), "OpenSCManager failed w/err 0x00000002\n");
    LinuxServiceShell(options).remove("plant1");
    EXPECT_EQ(printed(), "OpenSCManager failed w/err 0x00000002\n");
}

TEST_F(LinuxShell, RemoveDeletesOnlyAnInstalledUnit) {
    options.programPath = "/opt/v";
    // This file sits one level above the unit directory, exactly where "../outside" plus
    // ".service" would lead if the name were not checked.
    std::ofstream(dir.file("outside.service")) << "keep";
    LinuxServiceShell shell(options);
    shell.install(request("plant1"));
    // Discards the install message so that the next check sees the remove message alone.
    printed();
    shell.remove("../outside");
    EXPECT_EQ(printed(), "OpenService failed w/err 0x0000007b\n");
    EXPECT_TRUE(fs::exists(dir.file("outside.service")));
    shell.remove("plant2");
    // 0x424 is 1060, the Windows code for a service that does not exist: the name is valid, but no
    // unit file has it.
    EXPECT_EQ(printed(), "OpenService failed w/err 0x00000424\n");
    shell.remove("plant1");
    EXPECT_EQ(printed(), "plant1 is removed.\n");
    EXPECT_TRUE(filesIn(units()).empty());
}

TEST_F(LinuxShell, EventEntriesAreSyslogDatagramsWithMatchingPriorities) {
    // The socket has to be bound before the shell logs, because a datagram sent to a path without
    // a listener is lost.
    test::DatagramSocket log(options.syslogSocket);
    ASSERT_TRUE(log.ok());
    LinuxServiceShell shell(options);
    shell.logEvent("tarvex", "Starting tarvex service", ServiceEventType::Information);
    shell.logEvent("tarvex", "tarvex: Error loading settings file", ServiceEventType::Error);
    std::string first, second;
    ASSERT_TRUE(log.receive(first, 10000));
    ASSERT_TRUE(log.receive(second, 10000));
    const std::string pid = std::to_string(::getpid());
    // Facility daemon (3): information 3*8+6, error 3*8+3.
    EXPECT_TRUE(std::regex_match(first, std::regex("<30>[A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d tarvex\\[" + pid +
                                                   "\\]: Starting tarvex service")))
        << first;
    // The message keeps its own "tarvex: " after the tag; the shell does not strip the repeated
    // name.
    EXPECT_TRUE(std::regex_match(second, std::regex("<27>.* tarvex\\[" + pid + "\\]: tarvex: Error loading settings file")))
        << second;
}

TEST_F(LinuxShell, StateReportsGoToTheNotifySocketAndSigtermIsTheStopRequest) {
    test::DatagramSocket notify(dir.file("notify.sock"));
    ASSERT_TRUE(notify.ok());
    ::setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
    LinuxServiceShell shell(options);
    // Starts at 1 so that the check for 0 proves startDispatcher wrote to it.
    unsigned long error = 1;
    ASSERT_TRUE(shell.startDispatcher("tarvex", error));
    EXPECT_EQ(error, 0u);

    ServiceStatus status;
    status.currentState = kServiceRunning;
    shell.reportStatus("tarvex", status);
    EXPECT_EQ(shell.waitControl(), 0u);  // a report wakes the dispatcher
    shell.notifyReady();
    ::raise(SIGTERM);
    // By default SIGTERM would end the test process, so startDispatcher must have taken charge of
    // the signal before it is raised. waitControl then returns it as the stop control.
    EXPECT_EQ(shell.waitControl(), kControlStop);
    status.currentState = kServiceStopPending;
    shell.reportStatus("tarvex", status);
    status.currentState = kServiceStopped;
    // With this generic code, 0x42a (1066), the real reason is in serviceSpecificExitCode, so the
    // final status text shows both: 0x0000042a and (1).
    status.win32ExitCode = kErrorServiceSpecific;
    status.serviceSpecificExitCode = 1;
    shell.reportStatus("tarvex", status);
    ::unsetenv("NOTIFY_SOCKET");

    std::vector<std::string> messages;
    std::string m;
    while (messages.size() < 4 && notify.receive(m, 10000)) messages.push_back(m);
    // READY=1 comes from notifyReady, not from the Running report. The stop-pending report puts
    // STOPPING=1 and its status text into one datagram, so five lines arrive as four messages.
    EXPECT_EQ(messages, (std::vector<std::string>{"STATUS=Running", "READY=1", "STOPPING=1\nSTATUS=Stopping",
                                                  "STATUS=Stopped w/err 0x0000042a (1)"}));
}

}  // namespace
}  // namespace vexo::platform
