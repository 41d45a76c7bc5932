#include "app/AppServices.h"

#include "core/Constants.h"
#include "core/HeapRelease.h"
#include "app/Settings.h"
#include "data/DataManager.h"
#include "data/ExpressionManager.h"
#include "data/MaintenanceManager.h"
#include "data/ProductionManager.h"
#include "link/QueueManager.h"
#include "machines/DeviceManager.h"

namespace vexo {

namespace {

// Each call reaches its manager through getInstance at the moment it runs.
class ManagerServices : public AppServices {
public:
    bool loadSettings() override {
        const bool loaded = Settings::getInstance()->load();
        releaseFreeHeap();
        return loaded;
    }
    void openQueues() override { QueueManager::getInstance()->openAll(); }
    bool mainQueueReady(std::string& lastMessageTime) override {
        auto queue = QueueManager::getInstance()->getQueue(QUEUE_MAIN);
        if (!queue || !queue->isOpen()) return false;
        lastMessageTime = queue->getLastMessageTime();
        return true;
    }
    void startDevices() override {
        auto devices = DeviceManager::getInstance();
        // The production thread starts and ends with the devices; the hooks hold the
        // production manager, so it outlives every stopAll of the device manager.
        auto production = ProductionManager::getInstance();
        devices->setProductionThread([production] { production->start(); },
                                     [production] { production->join(); });
        devices->startAll();
    }
    void writeDataBlocks() override { DataManager::getInstance()->writeRegisters(); }
    void tickDevices() override { DeviceManager::getInstance()->tickAll(); }
    void readDataBlocks() override { DataManager::getInstance()->readRegisters(); }
    void updateMaintenances() override { MaintenanceManager::getInstance()->updateMaintenances(); }
    void stopExpressions() override { ExpressionManager::getInstance()->stop(); }
    void stopDevices() override { DeviceManager::getInstance()->stopAll(false); }
    void closeQueues() override { QueueManager::getInstance()->closeAll(); }
};

}  // namespace

std::shared_ptr<AppServices> managerServices() { return std::make_shared<ManagerServices>(); }

}  // namespace vexo
