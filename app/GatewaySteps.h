#pragma once
// The start-up steps, the main loop and the orderly end that both programs run
// around AppManager: the console program from its entry, the service program from
// its worker thread.
#include <memory>

namespace vexo {

class AppManager;
class StopSignal;

class GatewaySteps {
public:
    // withServerLink: the steps also start and stop the process-wide WebSocket
    // client; off for AppManagers whose services are a test's fake.
    explicit GatewaySteps(std::shared_ptr<AppManager> app, bool withServerLink = true);
    ~GatewaySteps();
    GatewaySteps(const GatewaySteps&) = delete;
    GatewaySteps& operator=(const GatewaySteps&) = delete;

    AppManager& app() { return *app_; }

    // A work guard on the I/O context and the thread that runs it; DeviceManager's
    // server-link device type. Throws std::system_error when the thread cannot start.
    void startIo();
    // Settings::load. On false the ERROR line "Error loading settings file"; on true
    // the server link is started (its device comes from the settings).
    bool loadSettings();
    // AppManager::initDevices(true); writes no line of its own.
    bool initDevices();
    // runCycle, then LOOP_SLEEP (read afresh every pass), until a stop is requested;
    // the flag is tested before the first pass and after every pause.
    void mainLoop(StopSignal& stop);
    // Server link, devices, queues, I/O thread, in this order. Idempotent; the log
    // file stays open.
    void stop();

private:
    std::shared_ptr<AppManager> app_;
    bool withServerLink_;
};

}  // namespace vexo
