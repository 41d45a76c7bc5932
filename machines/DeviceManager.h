#pragma once
// The process-wide registry of devices: owns every device by id, connects them,
// gives the polling devices a thread of their own, ticks all of them on every pass
// of the main loop, closes them at stop or on a configuration reload, and offers the
// stop flag every polling loop watches.
//
// Locking: the maps and the thread list are guarded by one short mutex; lookups copy
// what they return. A second, recursive "lifecycle" mutex serialises the operations
// that connect, close, replace or drop devices (start-up, reload on the WebSocket
// thread, stop). Each device's own use mutex is held while it is ticked, closed or
// retired, so a device is never ticked while it is being closed nor after it has been
// dropped, and a reload waits only for the tick of the device it closes. The stop
// flag has its own mutex and condition variable, so polling loops can wait for it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "machines/IDevice.h"

namespace vexo {

class DeviceManager {
public:
    static std::shared_ptr<DeviceManager> getInstance();

    DeviceManager();
    virtual ~DeviceManager();

    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // Registers the device under the id; a device already registered under it is
    // stopped (its thread joined), disconnected and dropped first. True when inserted.
    bool registerDevice(const std::string& id, std::shared_ptr<IDevice> device);
    // Drops a device from the registry (after stopping its thread); -1 for an empty pointer.
    int unregisterDevice(const std::shared_ptr<IDevice>& device);
    std::shared_ptr<IDevice> getDevice(const std::string& id) const;
    // The registered devices in id order.
    std::vector<std::shared_ptr<IDevice>> getDevices() const;

    // Connects one device and, for a thread device, starts its thread. 0 when the
    // device is connected; -1 for an empty pointer, a device already connected, or a
    // failed connect (logged as "DeviceManager: error connecting to <id>"). A thread
    // device still connected whose thread has ended (one kept over a reload) only
    // gets its thread started again.
    int connectDevice(const std::shared_ptr<IDevice>& device);
    int connectDeviceById(const std::string& id);
    // Stops and joins the device's own thread(s), then disconnect() and onClose();
    // the device stays registered. -1 for an empty pointer.
    int closeDevice(const std::shared_ptr<IDevice>& device);
    int closeDeviceById(const std::string& id);

    // Clears the stop flag, connects every registered device in id order and starts
    // the production thread when PRODUCTION_ACTIVE is set.
    void startAll();
    // Sets the stop flag, joins the production thread, closes the devices and drops
    // their registrations. keep: "001" and "002" are neither closed nor dropped and
    // "009" is closed but stays registered (configuration reload).
    void stopAll(bool keep);
    bool isStopping() const;
    // Waits up to `period` for the stop flag (or for `alsoStop` to become true after a
    // wakeWaiters()); true when stopping. The polling loops pause with it, so stopAll
    // ends them within one poll period.
    bool waitForStop(std::chrono::milliseconds period, const std::function<bool()>& alsoStop = {}) const;
    void wakeWaiters() const;

    void tickAll();
    int tickDevice(const std::shared_ptr<IDevice>& device);
    int tickDeviceById(const std::string& id);

    // One DEVSTAT message per registered device except those of
    // device_ids::kNoStatusReport ("000", "001", "003", "005", "006", "008").
    void sendDevicesStatus();
    // addOPCUANodes() then addOPCUAMethods() of every registered IDeviceOPCUA.
    void initOPCUANodes();
    // Creates and registers the default server-link device "001".
    void createServerLinkDevice();

    // True when the device gets a thread of its own: the ids of device_ids::kOwnThread
    // ("005"-"008", "010"), and
    // every device whose class polls in its own loop (IDevice::hasOwnThread()).
    static bool isThreadDevice(const IDevice& device);

    // Hooks wired by the owners of the production thread and the server link, so this
    // registry does not depend on their classes.
    using ProductionStart = std::function<void()>;
    using ProductionJoin = std::function<void()>;
    void setProductionThread(ProductionStart start, ProductionJoin join);
    using ServerLinkFactory =
        std::function<std::shared_ptr<IDevice>(const std::string& id, const ConnectionParams& params)>;
    void setServerLinkFactory(ServerLinkFactory factory);
    // The built-in server address of the default server-link device.
    static std::string defaultServerAddress();

    // Whether the device's thread is currently running (tests and diagnostics).
    bool hasRunningThread(const std::string& id) const;
    bool isRecordedConnected(const std::string& id) const;

private:
    struct DeviceThread {
        std::string id;
        std::shared_ptr<IDevice> device;  // keeps the device alive until joined
        std::thread thread;
    };

    void joinThreadsOf(const std::string& id);
    void joinAllThreads();
    int closeDeviceLocked(const std::shared_ptr<IDevice>& device);
    void retireDevice(const std::shared_ptr<IDevice>& device);

    mutable std::recursive_mutex lifecycleMutex_;
    mutable std::mutex mapMutex_;
    std::map<std::string, std::shared_ptr<IDevice>> registry_;
    std::map<std::string, std::shared_ptr<IDevice>> connected_;
    std::vector<DeviceThread> threads_;

    mutable std::mutex mutex_;  // guards stopping_
    mutable std::condition_variable stopCv_;
    bool stopping_ = false;

    std::mutex hooksMutex_;
    ProductionStart productionStart_;
    ProductionJoin productionJoin_;
    ServerLinkFactory serverLinkFactory_;
};

}  // namespace vexo
