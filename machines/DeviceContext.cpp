#include "machines/DeviceContext.h"

#include "core/ConfigManager.h"
#include "data/DataManager.h"
#include "link/QueueManager.h"

namespace vexo {

DeviceContext DeviceContext::process() {
    DeviceContext c;
    c.data = DataManager::getInstance();
    c.config = ConfigManager::getInstance();
    c.mainQueue = [] { return QueueManager::getInstance()->getQueue("001"); };
    return c;
}

}  // namespace vexo
