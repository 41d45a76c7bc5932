// The service program's entry, state reports, event-log entries and stop path,
// against the recording service shell and an AppManager with recording services.
#include "app/ServiceProgram.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "FakeAppServices.h"
#include "app/AppManager.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace vexo {
namespace {

using namespace platform;
using Calls = std::vector<std::string>;
using Texts = std::vector<std::string>;

// Expected only when the program goes on to run as a service; the option cases below expect no
// output.
const char* kUsage =
    "Parameters:\n"
    " -install <servicename> to install the tarvex service.\n"
    " -remove <servicename> to remove the tarvex service.\n";

// The exact call names the recording services log, in order. Tests compare whole lists, so an
// extra, missing or reordered call fails them.
const Calls kStartup = {"loadSettings", "openQueues", "mainQueueReady", "startDevices", "writeDataBlocks"};
const Calls kPass = {"tickDevices", "readDataBlocks", "updateMaintenances"};
const Calls kStop = {"stopExpressions", "stopDevices", "closeQueues"};

// Joins the lists in the given order: {kStartup, kStop} gives the five start-up calls followed by
// the three stop calls.
Calls join(std::initializer_list<Calls> parts) {
    Calls all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

class ServiceProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TARVEX_LOG_FILE", dir.file("log.txt").c_str(), 1);
        freshServices();
        options.withServerLink = false;
        options.failurePauseMs = 0;
    }
    // Both pointers are replaced together, so the manager records into the same object the test
    // reads. Call it before constructing a CVEXOService, which receives the options in its
    // constructor.
    void freshServices() {
        services = std::make_shared<test::FakeAppServices>();
        options.app = std::make_shared<AppManager>(services);
    }

    // Runs the service "tarvex" as the program does; the exit status.
    int runService(CVEXOService& service) {
        unsigned long error = 0;
        EXPECT_TRUE(CServiceBase::runAsService(service, error));
        return service.exitStatus();
    }

    // On the worker thread at `call`: a stop request, handled before the call returns.
    void stopAt(const std::string& call, CVEXOService& service) {
        // The done flag lives in the lambda, hence mutable, and limits the request to the first
        // matching call. It is set before posting, so a repeated call name does not send a second
        // stop. The service is held by reference and must outlive the run. Waiting inside the call
        // fixes the order of events: the worker cannot move on until the stop has been taken in.
        services->onCall = [this, call, &service, done = false](const std::string& c) mutable {
            if (done || c != call) return;
            done = true;
            shell.postControl(kControlStop);
            while (!service.stopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
    }

    std::vector<unsigned long> states() const {
        std::vector<unsigned long> out;
        for (const auto& s : shell.statuses()) out.push_back(s.currentState);
        return out;
    }

    test::TempDir dir;
    RecordingServiceShell shell;
    std::shared_ptr<test::FakeAppServices> services;
    VexoServiceOptions options;
};

TEST_F(ServiceProgram, OptionsInstallOrRemoveAndEndWithZero) {
    struct Case {
        Texts args;
        std::string installed;  // "" when nothing is installed
        std::string removed;    // "" when nothing is removed
    };
    // The rows cover both prefixes, mixed case, the default name "tarvex" when none is given, an
    // ignored extra argument, and unknown options, which do nothing yet still end with 0.
    const Case cases[] = {
        {{"-install"}, "tarvex", ""},
        {{"/INSTALL", "plant1"}, "plant1", ""},
        {{"-Install", "plant1", "extra"}, "plant1", ""},
        {{"-remove"}, "", "tarvex"},
        {{"/ReMoVe", "plant1"}, "", "plant1"},
        {{"-x"}, "", ""},
        {{"/"}, "", ""},
    };
    for (const auto& c : cases) {
        // A new shell for each row keeps the installs and removes of earlier rows out of the
        // counts.
        RecordingServiceShell fresh;
        std::ostringstream out;
        EXPECT_EQ(runServiceProgram(c.args, fresh, out, options), 0) << c.args[0];
        EXPECT_EQ(out.str(), "") << c.args[0];
        EXPECT_TRUE(fresh.dispatchers().empty()) << c.args[0];
        const auto installs = fresh.installs();
        // This must be an ASSERT, because installs[0] is read next and an empty list would be read
        // out of bounds.
        ASSERT_EQ(installs.size(), c.installed.empty() ? 0u : 1u) << c.args[0];
        if (!c.installed.empty()) {
            EXPECT_EQ(installs[0].name, c.installed);
            EXPECT_EQ(installs[0].displayName, c.installed + " Windows Service");
            EXPECT_EQ(installs[0].startType, kServiceDemandStart);
            EXPECT_TRUE(installs[0].dependencies.empty());
            EXPECT_EQ(installs[0].account, "NT AUTHORITY\\LocalService");
            EXPECT_EQ(installs[0].password, "");
        }
        EXPECT_EQ(fresh.removes(), c.removed.empty() ? Texts{} : Texts{c.removed}) << c.args[0];
    }
}

TEST_F(ServiceProgram, DispatcherThatCannotStartIsReportedAndEndsNonZero) {
    shell.failDispatcher(kErrorFailedServiceControllerConnect);
    std::ostringstream out;
    // A first argument that is no option runs the service as if there were none.
    EXPECT_EQ(runServiceProgram({"foo"}, shell, out, options), 1);
    // The usage text comes first, then the error code as eight hex digits: 1063 is 0x427, printed
    // as 0x00000427.
    EXPECT_EQ(out.str(), std::string(kUsage) + "tarvex service failed to run w/err 0x00000427\n");
    EXPECT_EQ(shell.dispatchers(), Texts{"tarvex"});
    // With no dispatcher the service never starts, so it neither logs an event nor touches the
    // application.
    EXPECT_TRUE(shell.events().empty());
    EXPECT_TRUE(services->calls.empty());
}

TEST_F(ServiceProgram, FailedStartUpEndsTheServiceWithAFailure) {
    struct Case {
        bool settingsOk;
        bool queueReady;
        Texts events;
        Calls calls;
        bool initDevicesLine;
    };
    // The first row fails at the settings, before the queues are opened; the second fails at the
    // main queue, before the devices start. Both still go through the complete stop sequence.
    const Case cases[] = {
        {false, true,
         {"Starting tarvex service", "tarvex: Loading settings file", "tarvex: Error loading settings file"},
         join({{"loadSettings"}, kStop}), false},
        {true, false,
         {"Starting tarvex service", "tarvex: Loading settings file", "tarvex: Settings file loaded",
          "tarvex: Error initializing devices, review configuration"},
         join({{"loadSettings", "openQueues", "mainQueueReady"}, kStop}), true},
    };
    for (const auto& c : cases) {
        // The flags below are set on the new object, so this has to come first.
        freshServices();
        services->settingsOk = c.settingsOk;
        services->queueReady = c.queueReady;
        RecordingServiceShell fresh;
        test::LogCapture log;
        {
            // The inner block destroys the service before its recorded events, calls and statuses
            // are compared.
            CVEXOService service(fresh, "tarvex", true, true, false, options);
            unsigned long error = 0;
            // No stop request is ever sent: the failure alone ends the service.
            ASSERT_TRUE(CServiceBase::runAsService(service, error));
            EXPECT_EQ(service.exitStatus(), 1);
        }
        EXPECT_EQ(fresh.eventMessages(), c.events);
        EXPECT_EQ(fresh.events().back().type, ServiceEventType::Error);
        EXPECT_EQ(services->calls, c.calls);
        // The Running state is still reported below, so the ready count is what tells a failed
        // start-up from a good one.
        EXPECT_EQ(fresh.readyCount(), 0);
        EXPECT_EQ(log.has(logERROR, "Error loading settings file"), !c.settingsOk);
        EXPECT_EQ(log.has(logERROR, "Error in initDevices"), c.initDevicesLine);

        const auto statuses = fresh.statuses();
        ASSERT_EQ(statuses.size(), 3u);
        EXPECT_EQ(statuses[0].currentState, kServiceStartPending);
        EXPECT_EQ(statuses[0].checkPoint, 1u);
        EXPECT_EQ(statuses[0].controlsAccepted, kAcceptStop | kAcceptShutdown);
        EXPECT_EQ(statuses[1].currentState, kServiceRunning);
        EXPECT_EQ(statuses[1].checkPoint, 0u);
        EXPECT_EQ(statuses[2].currentState, kServiceStopped);
        // This Win32 code only says that the real reason is in the service-specific field, so the
        // two are checked together.
        EXPECT_EQ(statuses[2].win32ExitCode, kErrorServiceSpecific);
        EXPECT_EQ(statuses[2].serviceSpecificExitCode, kExitStartupFailed);
    }
}

TEST_F(ServiceProgram, StopDuringAPassCompletesThePassThenStopsInOrder) {
    CVEXOService service(shell, "tarvex", true, true, false, options);
    // tickDevices is the first call of a pass, so the other two calls of kPass show that the pass
    // was completed after the stop request.
    stopAt("tickDevices", service);
    EXPECT_EQ(runService(service), 0);

    EXPECT_EQ(shell.eventMessages(), (Texts{"Starting tarvex service", "tarvex: Loading settings file",
                                            "tarvex: Settings file loaded", "Stopping tarvex service"}));
    for (const auto& e : shell.events()) EXPECT_EQ(e.type, ServiceEventType::Information);
    EXPECT_EQ(shell.readyCount(), 1);
    // The exact list also rules out a second pass after the stop.
    EXPECT_EQ(services->calls, join({kStartup, kPass, kStop}));
    EXPECT_EQ(states(), (std::vector<unsigned long>{kServiceStartPending, kServiceRunning, kServiceStopPending,
                                                    kServiceStopped}));
    const auto statuses = shell.statuses();
    EXPECT_EQ(statuses[2].checkPoint, 2u);  // the pending states count on
    EXPECT_EQ(statuses[3].checkPoint, 0u);
    EXPECT_EQ(statuses[3].win32ExitCode, 0u);
}

TEST_F(ServiceProgram, StopBeforeTheMainLoopFinishesTheStartUpWithoutAPass) {
    CVEXOService service(shell, "tarvex", true, true, false, options);
    stopAt("loadSettings", service);
    EXPECT_EQ(runService(service), 0);
    // "Stopping" comes before "Settings file loaded" because stopAt holds loadSettings until the
    // request is handled, and the load is reported only after it returns.
    EXPECT_EQ(shell.eventMessages(), (Texts{"Starting tarvex service", "tarvex: Loading settings file",
                                            "Stopping tarvex service", "tarvex: Settings file loaded"}));
    // The remaining start-up steps still run, but no call of kPass appears: the stop request is
    // seen before the first pass.
    EXPECT_EQ(services->calls, join({kStartup, kStop}));
    EXPECT_EQ(shell.statuses().back().currentState, kServiceStopped);
}

TEST_F(ServiceProgram, WorkThatCannotStartFailsTheStart) {
    shell.failWork(8);
    CVEXOService service(shell, "tarvex", true, true, false, options);
    // The process status is 1 for a failure, while the shell's own error 8 goes into the event
    // text and the Win32 exit code.
    EXPECT_EQ(runService(service), 1);
    EXPECT_EQ(shell.eventMessages(), (Texts{"Starting tarvex service", "Service Start failed w/err 0x00000008"}));
    EXPECT_EQ(shell.events().back().type, ServiceEventType::Error);
    // Running is missing here, unlike in a start-up that fails on the worker: the work never
    // began, so the state goes straight from pending to stopped.
    EXPECT_EQ(states(), (std::vector<unsigned long>{kServiceStartPending, kServiceStopped}));
    EXPECT_EQ(shell.statuses().back().win32ExitCode, 8u);
    EXPECT_TRUE(services->calls.empty());
}

}  // namespace
}  // namespace vexo
