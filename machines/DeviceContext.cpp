#include "machines/DeviceContext.h"

#include "core/ConfigManager.h"
#include "data/DataManager.h"
#include "machines/DeviceServices.h"

namespace vexo {

DeviceContext DeviceContext::process() {
    DeviceContext c;
    c.data = DataManager::getInstance();
    c.config = ConfigManager::getInstance();
    c.mainQueue = [] { return services::mainQueue(); };
    return c;
}

}  // namespace vexo
