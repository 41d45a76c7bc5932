// Runs the built service program in the foreground as the service manager would:
// its notify socket and its system log are sockets this test owns, its unit
// directory a directory of the test's.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "support/ChildProgram.h"
#include "support/DatagramSocket.h"
#include "support/FileText.h"
#include "support/ProcessSettings.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

// The child process reports back on three channels: datagrams to the notify socket, datagrams to
// the log socket and its captured output. start() hands both socket paths over in the environment,
// so the sockets must be bound before it runs, which SetUp checks. noted() and events() drain the
// sockets first, then search everything received since the test began.
class ServiceProcess : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(program.ok());
        ASSERT_TRUE(notify.ok());
        ASSERT_TRUE(syslog.ok());
        fs::create_directory(dir.file("units"));
    }

    // Only the ready test calls this. The others start the program with no settings.xml in the
    // directory.
    void writeSettings() {
        vexo::test::ProcessSettings().write(dir.file("settings.xml"));
    }

    bool start(const Texts& args) {
        return program.start(args, {{"NOTIFY_SOCKET", notify.path()},
                                    {"VEXO_SYSLOG_SOCKET", syslog.path()},
                                    {"VEXO_SYSTEMD_UNIT_DIR", dir.file("units")},
                                    {"TARVEX_LOG_FILE", dir.file("log.txt")},
                                    {"VEXO_COMMAND_RUNNER", "record"},
                                    {"TZ", "UTC"}});
    }

    // Takes whatever has arrived on the two sockets.
    void collect() {
        // Each loop ends at the first receive that returns false. The two lists grow across calls
        // and keep the order within one socket, not between the two.
        std::string m;
        while (notify.receive(m, 0)) notes.push_back(m);
        while (syslog.receive(m, 0)) entries.push_back(m);
    }
    bool noted(const std::string& text) {
        collect();
        for (const auto& n : notes)
            if (n.find(text) != std::string::npos) return true;
        return false;
    }
    // The event texts in order, each with its syslog priority: "<30>text".
    Texts events() {
        collect();
        Texts out;
        for (const auto& e : entries) {
            // For "<30>name[12]: Started" this keeps "<30>" and the text after "]: ", giving
            // "<30>Started". The process id and other header parts differ from run to run and
            // would break exact comparisons.
            auto colon = e.find("]: ");
            out.push_back(e.substr(0, e.find('>') + 1) + (colon == std::string::npos ? e : e.substr(colon + 3)));
        }
        return out;
    }

    // Declared first because the members below build their paths from it; it is also destroyed
    // last, after the child and the sockets.
    vexo::test::TempDir dir;
    vexo::test::ChildProgram program{VEXO_BINARY_DIR "/vexoservice", dir.path()};
    vexo::test::DatagramSocket notify{dir.file("notify.sock")};
    vexo::test::DatagramSocket syslog{dir.file("log.sock")};
    Texts notes;
    Texts entries;
};

TEST_F(ServiceProcess, ReportsReadyAndStopsCleanlyOnSigterm) {
    writeSettings();
    ASSERT_TRUE(start({}));
    // The signal waits for readiness, so the stop is tested on a running service and not in the
    // middle of start-up.
    ASSERT_TRUE(program.waitUntil([&] { return noted("READY=1"); })) << program.output();
    program.signal(SIGTERM);
    EXPECT_EQ(program.waitExit(), 0) << program.output();
    EXPECT_TRUE(noted("STOPPING=1"));
    // A syslog priority is facility * 8 + severity: 30 is 3 * 8 + 6, daemon information, and 27 is
    // 3 * 8 + 3, daemon error.
    EXPECT_EQ(events(), (Texts{"<30>Starting tarvex service", "<30>tarvex: Loading settings file",
                               "<30>tarvex: Settings file loaded", "<30>Stopping tarvex service"}));
    const std::string out = program.output();
    EXPECT_EQ(out.rfind("Parameters:\n -install <servicename> to install the tarvex service.\n"
                        " -remove <servicename> to remove the tarvex service.\n", 0), 0u) << out;
    EXPECT_NE(out.find("QueueManager: closed connection 001"), std::string::npos) << out;
}

TEST_F(ServiceProcess, MissingSettingsEndTheServiceWithAFailureStatus) {
    ASSERT_TRUE(start({}));
    EXPECT_EQ(program.waitExit(), 1) << program.output();
    // Checked after the exit, when no late notification can still arrive.
    EXPECT_FALSE(noted("READY=1"));
    EXPECT_EQ(events(), (Texts{"<30>Starting tarvex service", "<30>tarvex: Loading settings file",
                               "<27>tarvex: Error loading settings file"}));
    EXPECT_NE(program.output().find("] ERROR: Error loading settings file\n"), std::string::npos);
}

TEST_F(ServiceProcess, InstallAndRemoveTheUnitOfThisProgram) {
    ASSERT_TRUE(start({"/INSTALL", "plant1"}));
    EXPECT_EQ(program.waitExit(), 0);
    EXPECT_EQ(program.output(), "plant1 is installed.\n");
    const std::string text = vexo::test::fileText(dir.file("units/plant1.service"));
    EXPECT_NE(text.find("ExecStart=\"" + program.path() + "\"\n"), std::string::npos) << text;

    ASSERT_TRUE(start({"-remove", "plant1"}));
    EXPECT_EQ(program.waitExit(), 0);
    EXPECT_EQ(program.output(), "plant1 is removed.\n");
    EXPECT_FALSE(fs::exists(dir.file("units/plant1.service")));
    // The entries of both runs collect in one list, so this covers the install and the removal.
    EXPECT_TRUE(events().empty());
}

}  // namespace
