#pragma once
// The internal device "003": turns the BOOL items of the ALARMS block into alarm
// messages. On every read of the block (main loop's read pass) an item that became
// true queues an alarm-start message and one that became false an alarm-end message
// with its start and end times; the list of active alarms is shown by the embedded
// OPC UA server under the key "AlarmsDevice".
//
// An alarm still active when the device is disconnected (stop, configuration reload)
// gets its end message then, so the server never keeps an alarm open for ever; an
// item still true after the reload starts a new alarm at its first read.
#include <functional>
#include <map>
#include <vector>

#include "machines/InternalDevice.h"

namespace vexo {

class AlarmsDevice : public InternalDevice {
public:
    explicit AlarmsDevice(std::string id = "003");
    ~AlarmsDevice() override;

    // -1 when queue "001" does not exist; otherwise connected, 0.
    int16_t connect() override;
    // Ends every active alarm (end message), forgets the alarm states and marks the
    // device disconnected.
    void disconnect() override;
    // Edge detection over the block's items; 1 when not connected, else 0.
    int readRegisters(std::shared_ptr<DataBlock> block) override;
    int getDeviceCategory() const override { return 3; }

    // Enters an alarm name with start 0; an existing entry stays unchanged.
    void registerAlarm(const std::string& name);
    // Called by the embedded OPC UA server when it starts: adds the system object and
    // the alarms list when at least one alarm is registered.
    void addOPCUANodes();

    std::vector<std::string> getActiveAlarms() const;
    // Start time (ms since 1970) of an alarm, 0 when not active or unknown.
    int64_t getAlarmStart(const std::string& name) const;
    std::size_t alarmCount() const;

    // Wall clock in ms since 1970 (tests inject one).
    using WallClock = std::function<int64_t()>;
    void setWallClock(WallClock clock);

private:
    int64_t wallNow() const;
    void publishActiveList(const std::vector<std::string>& names);

    mutable std::mutex alarmsMutex_;
    std::map<std::string, int64_t> alarmStarts;  // guarded by alarmsMutex_
    std::vector<std::string> activeAlarms;       // guarded by alarmsMutex_
    WallClock wallClock_;
};

}  // namespace vexo
