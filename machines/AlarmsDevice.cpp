#include "machines/AlarmsDevice.h"

#include <algorithm>

#include "core/DateTime.h"
#include "data/DataBlock.h"
#include "machines/DeviceServices.h"

namespace vexo {

AlarmsDevice::AlarmsDevice(std::string deviceId) : InternalDevice(std::move(deviceId)) {}

AlarmsDevice::~AlarmsDevice() {
    // A device closed by DeviceManager has ended its alarms already; a destructor
    // running during process teardown must not reach the queues any more.
    if (isConnected()) disconnect();
}

void AlarmsDevice::setWallClock(WallClock clock) { wallClock_ = std::move(clock); }

int64_t AlarmsDevice::wallNow() const { return wallClock_ ? wallClock_() : nowMillis(); }

int16_t AlarmsDevice::connect() {
    if (!services::hasMainQueue()) return -1;
    setConnected(true);
    return 0;
}

void AlarmsDevice::disconnect() {
    std::vector<std::pair<std::string, int64_t>> open;
    bool hadActive;
    {
        std::lock_guard<std::mutex> lock(alarmsMutex_);
        for (const auto& [name, start] : alarmStarts)
            if (start != 0) open.emplace_back(name, start);
        alarmStarts.clear();
        hadActive = !activeAlarms.empty();
        activeAlarms.clear();
    }
    if (!open.empty()) {
        const int64_t end = wallNow();
        for (const auto& [name, start] : open) services::queueAlarm(name, start, end);
    }
    if (hadActive) publishActiveList({});
    setConnected(false);
}

void AlarmsDevice::registerAlarm(const std::string& name) {
    std::lock_guard<std::mutex> lock(alarmsMutex_);
    alarmStarts.emplace(name, 0);
}

std::vector<std::string> AlarmsDevice::getActiveAlarms() const {
    std::lock_guard<std::mutex> lock(alarmsMutex_);
    return activeAlarms;
}

int64_t AlarmsDevice::getAlarmStart(const std::string& name) const {
    std::lock_guard<std::mutex> lock(alarmsMutex_);
    auto it = alarmStarts.find(name);
    return it == alarmStarts.end() ? 0 : it->second;
}

std::size_t AlarmsDevice::alarmCount() const {
    std::lock_guard<std::mutex> lock(alarmsMutex_);
    return alarmStarts.size();
}

int AlarmsDevice::readRegisters(std::shared_ptr<DataBlock> block) {
    if (!isConnected()) return 1;
    if (!block) return 0;
    struct Edge {
        std::string name;
        int64_t start;
        int64_t end;
    };
    std::vector<Edge> edges;
    std::vector<std::string> listed;
    bool changed = false;
    for (const auto& item : block->getItems()) {
        const std::string& name = item->getName();
        const bool active = item->getBit(0);
        std::lock_guard<std::mutex> lock(alarmsMutex_);
        auto it = alarmStarts.find(name);
        const int64_t stored = it == alarmStarts.end() ? 0 : it->second;
        if (active && stored == 0) {
            const int64_t start = wallNow();
            alarmStarts[name] = start;
            edges.push_back({name, start, 0});
            activeAlarms.push_back(name);
            changed = true;
        } else if (!active && stored != 0) {
            edges.push_back({name, stored, wallNow()});
            alarmStarts[name] = 0;
            auto pos = std::find(activeAlarms.begin(), activeAlarms.end(), name);
            if (pos != activeAlarms.end()) {
                activeAlarms.erase(pos);
                changed = true;
            }
        } else if (it == alarmStarts.end()) {
            alarmStarts.emplace(name, 0);
        }
    }
    for (const auto& e : edges) services::queueAlarm(e.name, e.start, e.end);
    if (changed) publishActiveList(getActiveAlarms());
    return 0;
}

void AlarmsDevice::publishActiveList(const std::vector<std::string>& names) {
    services::publishAlarmList("AlarmsDevice", names);
}

void AlarmsDevice::addOPCUANodes() {
    {
        std::lock_guard<std::mutex> lock(alarmsMutex_);
        if (alarmStarts.empty()) return;
    }
    services::addAlarmNodes("AlarmsDevice");
}

}  // namespace vexo
