/*
 * Maps three fixed ids to concrete device classes and lets callers that hold just an IDevice
 * pointer reach the alarm and timer operations. The helpers cast the pointer down at run time, so
 * an empty pointer or a device of another class makes the call do nothing.
 */
#include "data/BuiltinDevices.h"

#include "data/DataBlock.h"
#include "machines/AlarmsDevice.h"
#include "machines/DeviceManager.h"
#include "machines/IDevice.h"
#include "machines/SystemDevice.h"
#include "machines/TimersDevice.h"

namespace vexo {

std::shared_ptr<IDevice> makeBuiltinDevice(const std::string& id) {
    std::shared_ptr<IDevice> device;
    if (id == "000")
        device = std::make_shared<SystemDevice>(id);
    else if (id == "003")
        device = std::make_shared<AlarmsDevice>(id);
    else if (id == "100")
        device = std::make_shared<TimersDevice>(id);
    if (device) DeviceManager::getInstance()->registerDevice(id, device);
    return device;
}

void registerBuiltinAlarm(const std::shared_ptr<IDevice>& alarms, const std::string& name) {
    if (auto device = std::dynamic_pointer_cast<AlarmsDevice>(alarms)) device->registerAlarm(name);
}

void addBuiltinTimer(const std::shared_ptr<IDevice>& timers, const std::string& name,
                     const std::shared_ptr<DataBlock>& block) {
    if (auto device = std::dynamic_pointer_cast<TimersDevice>(timers)) device->addTimer(name, block);
}

bool stepBuiltinTimers(const std::shared_ptr<IDevice>& timers) {
    auto device = std::dynamic_pointer_cast<TimersDevice>(timers);
    // Reports nothing counting, so a caller without a timers device is not told to step again at
    // once.
    if (!device) return false;
    device->readAll();
    return device->anyRunning();
}

}  // namespace vexo
