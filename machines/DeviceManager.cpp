#include "machines/DeviceManager.h"

#include <algorithm>
#include <exception>

#include "core/DeviceIds.h"
#include "machines/DeviceServices.h"

namespace vexo {

std::shared_ptr<DeviceManager> DeviceManager::getInstance() {
    static std::shared_ptr<DeviceManager> instance = std::make_shared<DeviceManager>();
    return instance;
}

DeviceManager::DeviceManager() {
    // The queue registry is created first so that it outlives this registry at exit:
    // devices closed by the destructor still report their state to queue "001".
    services::keepQueuesAlive();
    services::logInfo("DeviceManager number of CPU's: " + std::to_string(std::thread::hardware_concurrency()));
}

DeviceManager::~DeviceManager() {
    stopAll(false);
}

bool DeviceManager::isThreadDevice(const IDevice& device) {
    return device.hasOwnThread() || device_ids::contains(device_ids::kOwnThread, device.getId());
}

void DeviceManager::setProductionThread(ProductionStart start, ProductionJoin join) {
    std::lock_guard<std::mutex> lock(hooksMutex_);
    productionStart_ = std::move(start);
    productionJoin_ = std::move(join);
}

void DeviceManager::setServerLinkFactory(ServerLinkFactory factory) {
    std::lock_guard<std::mutex> lock(hooksMutex_);
    serverLinkFactory_ = std::move(factory);
}

std::string DeviceManager::defaultServerAddress() { return "wss://server.vexo.local:4443"; }

bool DeviceManager::registerDevice(const std::string& id, std::shared_ptr<IDevice> device) {
    if (!device) return false;
    std::lock_guard<std::recursive_mutex> life(lifecycleMutex_);
    std::shared_ptr<IDevice> previous = getDevice(id);
    if (previous) {
        services::logInfo("DeviceManager: unregister device: " + previous->getId());
        // The old device's thread refers to it: end and join that thread before the
        // device can go away, and never tick it again.
        retireDevice(previous);
        std::lock_guard<std::mutex> lock(mapMutex_);
        registry_.erase(id);
        auto it = connected_.find(id);
        if (it != connected_.end() && it->second == previous) connected_.erase(it);
    }
    services::logInfo("DeviceManager: register device: " + device->getId());
    {
        // A device dropped earlier and registered again is ticked again.
        std::lock_guard<std::recursive_mutex> use(device->useMutex_);
        device->retired_ = false;
    }
    std::lock_guard<std::mutex> lock(mapMutex_);
    return registry_.emplace(id, std::move(device)).second;
}

int DeviceManager::unregisterDevice(const std::shared_ptr<IDevice>& device) {
    if (!device) return -1;
    std::lock_guard<std::recursive_mutex> life(lifecycleMutex_);
    services::logInfo("DeviceManager: unregister device: " + device->getId());
    retireDevice(device);
    std::lock_guard<std::mutex> lock(mapMutex_);
    for (auto it = registry_.begin(); it != registry_.end();) {
        if (it->second == device) it = registry_.erase(it);
        else ++it;
    }
    for (auto it = connected_.begin(); it != connected_.end();) {
        if (it->second == device) it = connected_.erase(it);
        else ++it;
    }
    return 0;
}

void DeviceManager::retireDevice(const std::shared_ptr<IDevice>& device) {
    device->requestStop(true);
    joinThreadsOf(device->getId());
    std::lock_guard<std::recursive_mutex> use(device->useMutex_);
    device->retired_ = true;
    device->disconnect();
    device->clearChangedBlocks();
}

std::shared_ptr<IDevice> DeviceManager::getDevice(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mapMutex_);
    auto it = registry_.find(id);
    return it == registry_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<IDevice>> DeviceManager::getDevices() const {
    std::lock_guard<std::mutex> lock(mapMutex_);
    std::vector<std::shared_ptr<IDevice>> out;
    out.reserve(registry_.size());
    for (const auto& [id, device] : registry_) out.push_back(device);
    return out;
}

bool DeviceManager::hasRunningThread(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mapMutex_);
    return std::any_of(threads_.begin(), threads_.end(), [&](const DeviceThread& t) { return t.id == id; });
}

bool DeviceManager::isRecordedConnected(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mapMutex_);
    return connected_.count(id) > 0;
}

int DeviceManager::connectDevice(const std::shared_ptr<IDevice>& device) {
    if (!device) return -1;
    // A polling device kept connected over a reload ("002") had its loop ended by
    // stopAll, and its blocks have been replaced since: it gets its loop again, or it
    // would never poll again.
    const bool loopOnly = device->isConnected() && isThreadDevice(*device);
    if (device->isConnected() && !loopOnly) return -1;
    std::lock_guard<std::recursive_mutex> life(lifecycleMutex_);
    const std::string id = device->getId();
    // A polling device reports itself connected only once its loop has connected:
    // a running thread is what tells that it is already started.
    if (hasRunningThread(id)) return -1;
    if (!loopOnly) {
        services::logDebug("DeviceManager:  connecting to " + id);
        int16_t rc;
        {
            std::lock_guard<std::recursive_mutex> use(device->useMutex_);
            device->retired_ = false;
            rc = device->connect();
        }
        if (rc == -1) {
            services::logError("DeviceManager: error connecting to " + id);
            return -1;
        }
        {
            std::lock_guard<std::mutex> lock(mapMutex_);
            connected_.emplace(id, device);
        }
        services::logInfo("DeviceManager: connected to " + id);
    }
    if (isThreadDevice(*device)) {
        services::logDebug("DeviceManager:  starting THREAD for Device ID: " + id);
        device->requestStop(false);
        DeviceThread entry;
        entry.id = id;
        entry.device = device;
        IDevice* raw = device.get();
        entry.thread = std::thread([raw, id] {
            try {
                raw->readRegisters(nullptr);
            } catch (const std::exception& e) {
                services::logError("DeviceManager: device thread " + id + " ended: " + e.what());
            }
        });
        std::lock_guard<std::mutex> lock(mapMutex_);
        threads_.push_back(std::move(entry));
    }
    return 0;
}

int DeviceManager::connectDeviceById(const std::string& id) { return connectDevice(getDevice(id)); }

void DeviceManager::joinThreadsOf(const std::string& id) {
    std::vector<DeviceThread> ending;
    {
        std::lock_guard<std::mutex> lock(mapMutex_);
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (it->id == id) {
                ending.push_back(std::move(*it));
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& t : ending)
        if (t.thread.joinable()) t.thread.join();
}

void DeviceManager::joinAllThreads() {
    std::vector<DeviceThread> ending;
    {
        std::lock_guard<std::mutex> lock(mapMutex_);
        ending.swap(threads_);
    }
    for (auto& t : ending) {
        if (t.device) t.device->requestStop(true);
    }
    for (auto& t : ending)
        if (t.thread.joinable()) t.thread.join();
}

int DeviceManager::closeDevice(const std::shared_ptr<IDevice>& device) {
    if (!device) return -1;
    std::lock_guard<std::recursive_mutex> life(lifecycleMutex_);
    return closeDeviceLocked(device);
}

int DeviceManager::closeDeviceLocked(const std::shared_ptr<IDevice>& device) {
    const std::string id = device->getId();
    if (isThreadDevice(*device) || id == "002") {
        services::logDebug("DeviceManager:  closeDevice waiting for closing Device THREAD...");
        // Only this device's loop is asked to end, so closing one device works while
        // the others keep running.
        device->requestStop(true);
        joinThreadsOf(id);
        services::logDebug("DeviceManager:  closeDevice waiting for closing Device THREAD DONE");
    }
    services::logInfo("DeviceManager: closing connection device: " + id);
    {
        std::lock_guard<std::recursive_mutex> use(device->useMutex_);
        device->disconnect();
        device->onClose();
    }
    services::logInfo("DeviceManager: closed connection " + id);
    std::lock_guard<std::mutex> lock(mapMutex_);
    auto it = connected_.find(id);
    if (it != connected_.end() && it->second == device) connected_.erase(it);
    return 0;
}

int DeviceManager::closeDeviceById(const std::string& id) { return closeDevice(getDevice(id)); }

void DeviceManager::startAll() {
    std::lock_guard<std::recursive_mutex> life(lifecycleMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
    }
    for (const auto& device : getDevices()) connectDevice(device);
    if (services::productionActive()) {
        ProductionStart start;
        {
            std::lock_guard<std::mutex> lock(hooksMutex_);
            start = productionStart_;
        }
        if (start) start();
    }
}

void DeviceManager::stopAll(bool keep) {
    std::lock_guard<std::recursive_mutex> life(lifecycleMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stopCv_.notify_all();
    // Joined whenever a production thread may exist: PRODUCTION_ACTIVE may have changed
    // since the thread was started, and joining a thread never started is harmless.
    {
        ProductionJoin join;
        {
            std::lock_guard<std::mutex> lock(hooksMutex_);
            join = productionJoin_;
        }
        if (join) join();
    }
    const auto devices = getDevices();
    for (const auto& device : devices) {
        if (auto ua = std::dynamic_pointer_cast<IDeviceOPCUA>(device)) {
            std::lock_guard<std::recursive_mutex> use(ua->useMutex_);
            ua->disconnect();
        }
    }
    for (const auto& device : devices) {
        const std::string id = device->getId();
        if (keep && device_ids::contains(device_ids::kKeptConnectedOnReload, id)) continue;
        closeDeviceLocked(device);
    }
    // Every loop sees the stop flag: no device thread outlives this call.
    joinAllThreads();

    std::vector<std::shared_ptr<IDevice>> dropped;
    {
        std::lock_guard<std::mutex> lock(mapMutex_);
        for (auto it = registry_.begin(); it != registry_.end();) {
            const std::string& id = it->first;
            if (keep && device_ids::contains(device_ids::kKeptOnReload, id)) {
                ++it;
            } else {
                dropped.push_back(it->second);
                it = registry_.erase(it);
            }
        }
        if (!keep) connected_.clear();
    }
    for (const auto& device : dropped) {
        std::lock_guard<std::recursive_mutex> use(device->useMutex_);
        device->retired_ = true;
        device->clearChangedBlocks();
    }
}

bool DeviceManager::isStopping() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

bool DeviceManager::waitForStop(std::chrono::milliseconds period, const std::function<bool()>& alsoStop) const {
    std::unique_lock<std::mutex> lock(mutex_);
    auto done = [&] { return stopping_ || (alsoStop && alsoStop()); };
    stopCv_.wait_for(lock, period, done);
    return done();
}

void DeviceManager::wakeWaiters() const {
    { std::lock_guard<std::mutex> lock(mutex_); }
    stopCv_.notify_all();
}

void DeviceManager::tickAll() {
    for (const auto& device : getDevices()) tickDevice(device);
}

int DeviceManager::tickDevice(const std::shared_ptr<IDevice>& device) {
    if (!device) return -1;
    std::lock_guard<std::recursive_mutex> use(device->useMutex_);
    if (device->retired_) return 0;
    try {
        device->tick();
    } catch (const std::exception& e) {
        services::logError("DeviceManager: tick of " + device->getId() + " failed: " + e.what());
    }
    return 0;
}

int DeviceManager::tickDeviceById(const std::string& id) { return tickDevice(getDevice(id)); }

void DeviceManager::sendDevicesStatus() {
    for (const auto& device : getDevices()) {
        if (device_ids::contains(device_ids::kNoStatusReport, device->getId())) continue;
        device->sendDeviceStatus();
    }
}

void DeviceManager::initOPCUANodes() {
    for (const auto& device : getDevices()) {
        auto ua = std::dynamic_pointer_cast<IDeviceOPCUA>(device);
        if (!ua) continue;
        std::lock_guard<std::recursive_mutex> use(ua->useMutex_);
        if (ua->retired_) continue;
        ua->addOPCUANodes();
        ua->addOPCUAMethods();
    }
}

void DeviceManager::createServerLinkDevice() {
    ServerLinkFactory factory;
    {
        std::lock_guard<std::mutex> lock(hooksMutex_);
        factory = serverLinkFactory_;
    }
    if (!factory) {
        services::logError("DeviceManager: no server-link device type available");
        return;
    }
    ConnectionParams params;
    params.ip = defaultServerAddress();
    auto device = factory("001", params);
    if (device) registerDevice("001", device);
}

}  // namespace vexo
