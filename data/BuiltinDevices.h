#pragma once
// The internal devices that serve the built-in blocks: the system device "000"
// (SYSTEM), the alarms device "003" (ALARMS) and the timers device "100" (T0, T1 ...).
// The data memory creates and registers them when it builds the built-in blocks.
#include <memory>
#include <string>

namespace vexo {

class IDevice;
class DataBlock;

// Creates the internal device of that id ("000", "003" or "100") and registers it with
// DeviceManager (replacing an earlier device of that id). Empty for any other id.
std::shared_ptr<IDevice> makeBuiltinDevice(const std::string& id);
// Enters an alarm name in the alarms device's table.
void registerBuiltinAlarm(const std::shared_ptr<IDevice>& alarms, const std::string& name);
// Hands a timer block to the timers device.
void addBuiltinTimer(const std::shared_ptr<IDevice>& timers, const std::string& name,
                     const std::shared_ptr<DataBlock>& block);

// One step of every timer of the timers device (expression thread). Returns whether a
// timer is still counting, so the next step is due at once.
bool stepBuiltinTimers(const std::shared_ptr<IDevice>& timers);

}  // namespace vexo
