/*
 * Runs the gateway in the foreground and turns the way it ended into the process's return value.
 * From the opening of the log onwards, every return goes through orderlyEnd, so the gateway stops
 * before the log closes. The StopSignal is checked between the start-up steps and ends the main
 * loop.
 */
#include "app/ConsoleProgram.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <locale>
#include <system_error>

#include "app/AppManager.h"
#include "app/GatewaySteps.h"
#include "app/StopSignal.h"
#include "core/ConfigManager.h"
#include "core/Log.h"

namespace vexo {

namespace {

// The orderly end shared by every way out of the program.
int orderlyEnd(GatewaySteps& gateway, int code) {
    gateway.stop();
    closeLogFile();
    return code;
}

int interrupted(GatewaySteps& gateway, const StopSignal& stop) {
    const int n = stop.signalNumber();
    VLOG_INFO << "Interrupt signal (" << n << ") received.";
    return orderlyEnd(gateway, n);
}

}  // namespace

int runConsoleProgram(StopSignal& stop) {
    if (!installStopHandlers(stop)) {
        std::fprintf(stderr, "vexo: cannot install the signal handlers\n");
        return 1;
    }
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    std::setlocale(LC_ALL, "C");
    std::locale::global(std::locale::classic());

    GatewaySteps gateway(AppManager::getInstance());
    try {
        gateway.startIo();
    } catch (const std::system_error& e) {
        // The log file is opened only further down, so this failure goes to stderr.
        std::fprintf(stderr, "vexo: cannot start the I/O thread: %s\n", e.what());
        return 1;
    }
    openLogFile();

    if (stop.requested()) return interrupted(gateway, stop);
    if (!gateway.loadSettings()) {
        // SIGINT while a long settings file was read stops the program as usual.
        return stop.requested() ? interrupted(gateway, stop) : orderlyEnd(gateway, -1);
    }
    if (stop.waitFor(ConfigManager::getInstance()->getInitSleep())) return interrupted(gateway, stop);
    if (!gateway.initDevices()) return orderlyEnd(gateway, -1);

    // The loop returns only on a stop request, so the run ends with the signal's number: SIGINT,
    // number 2, gives 2.
    gateway.mainLoop(stop);
    return interrupted(gateway, stop);
}

}  // namespace vexo
