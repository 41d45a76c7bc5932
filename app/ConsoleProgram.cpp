#include "app/ConsoleProgram.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <locale>
#include <system_error>

#include "app/AppManager.h"
#include "app/StopSignal.h"
#include "core/ConfigManager.h"
#include "core/Log.h"
#include "link/websocket.h"

namespace vexo {

namespace {

// The orderly end shared by every way out of the program.
int orderlyEnd(AppManager& app, int code) {
    stopServerLink();  // the WebSocket service thread ends before the managers go
    app.shutdown();
    app.stopIoThread();
    closeLogFile();
    return code;
}

int interrupted(AppManager& app, const StopSignal& stop) {
    const int n = stop.signalNumber();
    VLOG_INFO << "Interrupt signal (" << n << ") received.";
    return orderlyEnd(app, n);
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

    auto app = AppManager::getInstance();
    try {
        app->startIoThread();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "vexo: cannot start the I/O thread: %s\n", e.what());
        return 1;
    }
    installServerLinkFactory();  // DeviceManager's default server-link device type
    openLogFile();

    if (stop.requested()) return interrupted(*app, stop);
    if (!app->loadSettings()) {
        VLOG_ERROR << "Error loading settings file";
        return orderlyEnd(*app, -1);
    }
    startServerLink();  // the process-wide WebSocket client and its service thread
    if (stop.waitFor(ConfigManager::getInstance()->getInitSleep())) return interrupted(*app, stop);
    if (!app->initDevices(true)) return orderlyEnd(*app, -1);

    auto config = ConfigManager::getInstance();
    while (!stop.requested()) {
        app->runCycle();
        if (stop.waitFor(config->getLoopSleep())) break;
    }
    return interrupted(*app, stop);
}

}  // namespace vexo
