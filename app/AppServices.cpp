#include "app/AppServices.h"

#include "machines/DeviceManager.h"

namespace vexo {

namespace {

// Each call reaches its manager through getInstance at the moment it runs.
class ManagerServices : public AppServices {
public:
    bool loadSettings() override {
        // Settings::getInstance()->load() is wired here when the settings loader lands.
        return false;
    }
    void openQueues() override {
        // QueueManager::getInstance()->openAll() is wired here when the queues land.
    }
    bool mainQueueReady(std::string& lastMessageTime) override {
        // QueueManager::getInstance()->getQueue(QUEUE_MAIN): registered and isOpen(),
        // then lastMessageTime = queue->getLastMessageTime().
        lastMessageTime.clear();
        return false;
    }
    void startDevices() override { DeviceManager::getInstance()->startAll(); }
    void writeDataBlocks() override {
        // DataManager::getInstance()->writeRegisters() is wired here when the data memory lands.
    }
    void tickDevices() override { DeviceManager::getInstance()->tickAll(); }
    void readDataBlocks() override {
        // DataManager::getInstance()->readRegisters() is wired here when the data memory lands.
    }
    void updateMaintenances() override {
        // MaintenanceManager::getInstance()->updateMaintenances() is wired here when it lands.
    }
    void stopDevices() override { DeviceManager::getInstance()->stopAll(false); }
    void closeQueues() override {
        // QueueManager::getInstance()->closeAll() is wired here when the queues land.
    }
};

}  // namespace

std::shared_ptr<AppServices> managerServices() { return std::make_shared<ManagerServices>(); }

}  // namespace vexo
