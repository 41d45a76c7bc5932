// Handlers of the server's requests on the link. They run inside a dispatch of the
// link state machine on the WebSocket service thread, one at a time, and never wait
// for long: the VPN wait runs on a thread of its own and is never joined here.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "admin/SystemManager.h"
#include "core/ConfigManager.h"
#include "core/HeapRelease.h"
#include "core/Log.h"
#include "core/StringUtils.h"
#include "app/Settings.h"
#include "data/DataBlock.h"
#include "data/DataManager.h"
#include "link/CommandWsGetConfig.h"
#include "link/CommandWsNetStat.h"
#include "link/CommandWsNewVersion.h"
#include "link/CommandWsPong.h"
#include "link/CommandWsSetConfig.h"
#include "link/CommandWsVPN.h"
#include "link/CommandWsVPNStat.h"
#include "link/CommandWsWriteDB.h"
#include "link/IQueue.h"
#include "link/QueueManager.h"
#include "link/WSDevice.h"
#include "link/websocket.h"
#include "machines/DeviceManager.h"

namespace vexo {

namespace {

void sendText(const std::string& text) {
    if (auto ws = getWebsocket()) ws->send(text);
}

}  // namespace

void sendPong() {
    CommandWsPong pong;
    VLOG_DEBUG << " >> PONG ";
    sendText(pong.getMessage());
}

void writeDataItem(const CommandWsWriteDB& command) {
    if (auto block = DataManager::getInstance()->getDataBlockById(command.getDataBlockId())) {
        VLOG_DEBUG << " << DBWRITE " << block->getName();
    }
    // The block must exist and be writable, the index must name an item and the bit
    // must fit; a refused write changes nothing and is logged by the command.
    command.apply();
}

void sendConfig() {
    CommandWsGetConfig config;
    VLOG_DEBUG << " >> SEND CONFIG";
    sendText(config.getMessage());
}

void handleSetConfig(const CommandWsSetConfig& command) {
    VLOG_DEBUG << " << SET NEW CONFIG";
    bool ok = false;
    if (command.isValid()) {
        ok = Settings::getInstance()->applyConfiguration(command.getConfig());
        releaseFreeHeap();
    } else {
        VLOG_ERROR << "Received configuration could not be unpacked; nothing applied";
    }
    if (ok) {
        VLOG_DEBUG << " >> SETCONFIG OK";
        sendText("CONFIG_S OK");
    } else {
        VLOG_DEBUG << " >> SETCONFIG ERROR";
        sendText("CONFIG_S ERR");
    }
    VLOG_DEBUG << " << SET NEW CONFIG DONE";
}

void requestDeviceStatus() { DeviceManager::getInstance()->sendDevicesStatus(); }

void handleNewVersion(const CommandWsNewVersion& command) {
    // Updates are not installed over the link; the request is only noted.
    VLOG_DEBUG << " << NEW_VERSION " << textForLog(command.getVersion());
}

void sendNetStat() {
    CommandWsNetStat netstat;
    VLOG_DEBUG << " >> SEND NETSTAT";
    sendText(netstat.getMessage());
}

void sendVpnStat() {
    CommandWsVPNStat vpnstat;
    VLOG_DEBUG << " >> SEND VPNSTAT";
    sendText(vpnstat.getMessage());
}

void handleSetMode() {
    const int mode = ConfigManager::getInstance()->getMode();
    if (mode == 2) {
        SystemManager::getInstance()->startVpn();
        startVpnWait();
    } else if (mode == 3) {
        SystemManager::getInstance()->stopVpn();
    }
}

// ---- VPN wait thread -------------------------------------------------------------

namespace {

struct VpnWait {
    std::mutex mutex;
    std::condition_variable wake;
    std::thread thread;
    bool running = false;   // the thread's loop has not ended
    bool stopping = false;  // program end: leave at once
    bool restart = false;   // a new SETMODE 2 asked for a fresh time window
    std::chrono::milliseconds pause{1000};
};

VpnWait& vpnWait() {
    static VpnWait* wait = new VpnWait;
    return *wait;
}

constexpr std::chrono::seconds kVpnWaitLimit{240};

void vpnWaitThread() {
    auto& w = vpnWait();
    auto system = SystemManager::getInstance();
    VLOG_DEBUG << "Waiting for VPN...";
    std::string name;
    bool processSeen = false;
    auto start = WSDevice::now();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(w.mutex);
            if (w.stopping) break;
            if (w.restart) {
                w.restart = false;
                start = WSDevice::now();
            }
        }
        if (WSDevice::now() - start >= kVpnWaitLimit) {
            if (processSeen) break;
            VLOG_DEBUG << "VPN Server is not working, stopping by timeout...";
            std::lock_guard<std::mutex> lock(w.mutex);
            w.running = false;
            return;
        }
        processSeen = system->getProcessID("vpnserver") >= 1;
        if (processSeen) {
            system->setVpnState(2);
            name = system->queryVpnName();
            if (!name.empty()) {
                system->setVpnState(3);
                VLOG_DEBUG << "VPN Name: " << name;
                break;
            }
        }
        std::unique_lock<std::mutex> lock(w.mutex);
        w.wake.wait_for(lock, w.pause, [&] { return w.stopping || w.restart; });
    }
    bool stopping;
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        stopping = w.stopping;
    }
    if (!stopping) {
        if (!name.empty()) {
            if (auto queue = QueueManager::getInstance()->getQueue("001")) {
                queue->enqueue(CommandWsVPN(name).getMessage());
            }
        } else {
            VLOG_DEBUG << "VPN Server is working but we don't have Azure name, stopping by timeout...";
        }
    }
    std::lock_guard<std::mutex> lock(w.mutex);
    w.running = false;
}

}  // namespace

void startVpnWait() {
    auto& w = vpnWait();
    std::unique_lock<std::mutex> lock(w.mutex);
    if (w.running) {
        // Never joined here (this is the WebSocket thread): the running wait starts
        // its time window again and will queue the VPN message once the name is known.
        w.restart = true;
        w.wake.notify_all();
        return;
    }
    std::thread old = std::move(w.thread);
    w.running = true;
    w.stopping = false;
    w.restart = false;
    lock.unlock();
    if (old.joinable()) old.join();  // its loop has ended: returns at once
    std::thread fresh(vpnWaitThread);
    lock.lock();
    w.thread = std::move(fresh);
}

bool isVpnWaitRunning() {
    auto& w = vpnWait();
    std::lock_guard<std::mutex> lock(w.mutex);
    return w.running;
}

void stopVpnWait() {
    auto& w = vpnWait();
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        w.stopping = true;
        thread = std::move(w.thread);
    }
    w.wake.notify_all();
    if (thread.joinable()) thread.join();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.stopping = false;
    w.running = false;
}

void setVpnProbePause(std::chrono::milliseconds pause) {
    auto& w = vpnWait();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.pause = pause;
}

}  // namespace vexo
