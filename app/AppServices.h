#pragma once
// What the start-up, the main loop and the stop of AppManager ask of the other
// managers. The default implementation (managerServices()) calls the real
// process-wide managers; tests hand AppManager a fake to check order and failures.
#include <memory>
#include <string>

namespace vexo {

class AppServices {
public:
    virtual ~AppServices() = default;

    // Settings::getInstance()->load().
    virtual bool loadSettings() = 0;

    // QueueManager::openAll().
    virtual void openQueues() = 0;
    // Queue "001" registered and open: true and its newest message time; else false.
    virtual bool mainQueueReady(std::string& lastMessageTime) = 0;
    // DeviceManager::startAll().
    virtual void startDevices() = 0;
    // DataManager::writeRegisters().
    virtual void writeDataBlocks() = 0;

    // One pass of the main loop, in this order.
    virtual void tickDevices() = 0;          // DeviceManager::tickAll()
    virtual void readDataBlocks() = 0;       // DataManager::readRegisters()
    virtual void updateMaintenances() = 0;   // MaintenanceManager::updateMaintenances()

    // The stop, in this order.
    virtual void stopExpressions() {}        // ExpressionManager::stop() (its thread joined)
    virtual void stopDevices() = 0;          // DeviceManager::stopAll(false)
    virtual void closeQueues() = 0;          // QueueManager::closeAll()
};

// The services backed by the process-wide managers.
std::shared_ptr<AppServices> managerServices();

}  // namespace vexo
