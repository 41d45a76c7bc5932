#include "data/BuiltinDevices.h"

#include "data/DataBlock.h"
#include "machines/DeviceManager.h"
#include "machines/IDevice.h"

#if __has_include("machines/SystemDevice.h")
#include "machines/SystemDevice.h"
#define VEXO_HAS_SYSTEM_DEVICE 1
#endif
#if __has_include("machines/AlarmsDevice.h")
#include "machines/AlarmsDevice.h"
#define VEXO_HAS_ALARMS_DEVICE 1
#endif
#if __has_include("machines/TimersDevice.h")
#include "machines/TimersDevice.h"
#define VEXO_HAS_TIMERS_DEVICE 1
#endif

namespace vexo {

std::shared_ptr<IDevice> makeBuiltinDevice(const std::string& id) {
    std::shared_ptr<IDevice> device;
#ifdef VEXO_HAS_SYSTEM_DEVICE
    if (id == "000") device = std::make_shared<SystemDevice>(id);
#endif
#ifdef VEXO_HAS_ALARMS_DEVICE
    if (id == "003") device = std::make_shared<AlarmsDevice>(id);
#endif
#ifdef VEXO_HAS_TIMERS_DEVICE
    if (id == "100") device = std::make_shared<TimersDevice>(id);
#endif
    if (device) DeviceManager::getInstance()->registerDevice(id, device);
    return device;
}

void registerBuiltinAlarm(const std::shared_ptr<IDevice>& alarms, const std::string& name) {
#ifdef VEXO_HAS_ALARMS_DEVICE
    if (auto device = std::dynamic_pointer_cast<AlarmsDevice>(alarms)) device->registerAlarm(name);
#else
    (void)alarms;
    (void)name;
#endif
}

void addBuiltinTimer(const std::shared_ptr<IDevice>& timers, const std::string& name,
                     const std::shared_ptr<DataBlock>& block) {
#ifdef VEXO_HAS_TIMERS_DEVICE
    if (auto device = std::dynamic_pointer_cast<TimersDevice>(timers)) device->addTimer(name, block);
#else
    (void)timers;
    (void)name;
    (void)block;
#endif
}

void stepBuiltinTimers(const std::shared_ptr<IDevice>& timers) {
#ifdef VEXO_HAS_TIMERS_DEVICE
    if (auto device = std::dynamic_pointer_cast<TimersDevice>(timers)) device->readAll();
#else
    (void)timers;
#endif
}

}  // namespace vexo
