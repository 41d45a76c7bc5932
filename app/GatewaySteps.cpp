#include "app/GatewaySteps.h"

#include "app/AppManager.h"
#include "app/StopSignal.h"
#include "core/ConfigManager.h"
#include "core/Log.h"
#include "link/websocket.h"

namespace vexo {

GatewaySteps::GatewaySteps(std::shared_ptr<AppManager> app, bool withServerLink)
    : app_(std::move(app)), withServerLink_(withServerLink) {}

GatewaySteps::~GatewaySteps() = default;

void GatewaySteps::startIo() {
    app_->startIoThread();
    if (withServerLink_) installServerLinkFactory();  // DeviceManager's default server-link device type
}

bool GatewaySteps::loadSettings() {
    if (!app_->loadSettings()) {
        VLOG_ERROR << "Error loading settings file";
        return false;
    }
    if (withServerLink_) startServerLink();  // the process-wide WebSocket client and its service thread
    return true;
}

bool GatewaySteps::initDevices() { return app_->initDevices(true); }

void GatewaySteps::mainLoop(StopSignal& stop) {
    auto config = ConfigManager::getInstance();
    while (!stop.requested()) {
        app_->runCycle();
        if (stop.waitFor(config->getLoopSleep())) break;
    }
}

void GatewaySteps::stop() {
    if (withServerLink_) stopServerLink();  // the WebSocket service thread ends before the managers go
    app_->shutdown();
    app_->stopIoThread();
}

}  // namespace vexo
