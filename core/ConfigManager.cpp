#include "core/ConfigManager.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <unordered_map>

#include "core/Log.h"
#include "core/StringUtils.h"

namespace vexo {

std::shared_ptr<ConfigManager> ConfigManager::getInstance() {
    // Never destroyed: the logger reads it until the very end of the process.
    static auto* holder = new std::shared_ptr<ConfigManager>(std::make_shared<ConfigManager>());
    return *holder;
}

ConfigManager::ConfigManager() = default;

void ConfigManager::resetToDefaults() {
    {
        std::lock_guard<std::mutex> lock(textMutex_);
        serialNumber_.clear();
        spare1_.clear();
        spare2_.clear();
        spare3_.clear();
        modemApn_.clear();
        modemPin_.clear();
        vpnAdminPassword_.clear();
    }
    loopSleep_ = 100;
    initSleep_ = 100;
    maxQueue_ = 500;
    stateTimeoutSeconds_ = 900;
    fileLogActive_ = false;
    minSecToSend_ = 1;
    wifiConnectSleep_ = 0;
    minMillisecondsEmergency_ = 100;
    minMillisecondsCycle_ = 500;
    cycleFuncType_ = 0;
    productionActive_ = true;
    systemDatablockActive_ = false;
    systemDatablockSecondsToSend_ = 0;
    alarmsCount_ = 0;
    timersCount_ = 0;
    boardStartOffsetMillis_ = 500;
    boardEndOffsetMillis_ = 500;
    inputOffsetMillis_ = 100;
    modemInitSleep_ = 0;
    sidePositionActive_ = false;
    std::lock_guard<std::mutex> lock(modeMutex_);
    mode_ = 0;
    modeSince_ = 0;
}

namespace {

struct BoundedKey {
    const char* key;
    void (ConfigManager::*set)(int);
    int (ConfigManager::*get)() const;
    int lowest;
    int highest;
    bool refusesLoad;  // a count that sizes what the settings build: the load stops
};

// Keys whose value must lie within bounds. LOOP_SLEEP: 0 is allowed (a loop without
// pause, for throughput runs), a negative value or one that is no number is not (it
// became 0 and the main loop took a whole core). MAX_QUEUE: the memory queue drops its
// oldest message beyond it, so 0 or a negative value would drop every message but the
// newest. ALARMS_COUNT and TIMERS_COUNT size the items built at load: beyond their
// bound nothing is built and the load fails.
const BoundedKey kBoundedKeys[] = {
    {"LOOP_SLEEP", &ConfigManager::setLoopSleep, &ConfigManager::getLoopSleep, 0,
     ConfigManager::kLoopSleepHighest, false},
    {"MAX_QUEUE", &ConfigManager::setMaxQueue, &ConfigManager::getMaxQueue,
     ConfigManager::kMaxQueueLowest, ConfigManager::kMaxQueueHighest, false},
    {"ALARMS_COUNT", &ConfigManager::setAlarmsCount, &ConfigManager::getAlarmsCount, 0,
     ConfigManager::kAlarmsCountHighest, true},
    {"TIMERS_COUNT", &ConfigManager::setTimersCount, &ConfigManager::getTimersCount, 0,
     ConfigManager::kTimersCountHighest, true},
};

const BoundedKey* findBoundedKey(const std::string& key) {
    for (const BoundedKey& b : kBoundedKeys)
        if (key == b.key) return &b;
    return nullptr;
}

// A whole number at the start of the text (leading blanks and a sign allowed, what
// follows the digits ignored, as for every integer key); false without digits or
// beyond the range of long long.
bool parseWholeNumber(const std::string& text, long long& value) {
    errno = 0;
    char* end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE) return false;
    return true;
}

}  // namespace

bool ConfigManager::checkLoadBound(const std::string& key, const std::string& text) {
    const BoundedKey* bounded = findBoundedKey(key);
    if (!bounded || !bounded->refusesLoad) return true;
    long long value = 0;
    if (parseWholeNumber(text, value) && value >= bounded->lowest && value <= bounded->highest)
        return true;
    VLOG_ERROR << key << " " << textForLog(text) << " refused (allowed " << bounded->lowest << " to "
               << bounded->highest << "); the settings are not loaded";
    return false;
}

bool ConfigManager::applyConfigKey(const std::string& key, const std::string& text) {
    using IntSetter = void (ConfigManager::*)(int);
    using BoolSetter = void (ConfigManager::*)(bool);
    static const std::unordered_map<std::string, IntSetter> intKeys = {
        {"INIT_SLEEP", &ConfigManager::setInitSleep},
        {"WIFI_CONNECT_SLEEP", &ConfigManager::setWifiConnectSleep},
        {"MIN_SEC_TO_SEND", &ConfigManager::setMinSecToSend},
        {"MIN_MILLISECONDS_EMERGENCY", &ConfigManager::setMinMillisecondsEmergency},
        {"MIN_MILLISECONDS_CYCLE", &ConfigManager::setMinMillisecondsCycle},
        {"CYCLE_FUNC_TYPE", &ConfigManager::setCycleFuncType},
        {"SYSTEM_DATABLOCK_SECONDS_TO_SEND", &ConfigManager::setSystemDatablockSecondsToSend},
        {"VEXOBOARD_START_OFFSET_MILLIS", &ConfigManager::setBoardStartOffsetMillis},
        {"VEXOBOARD_END_OFFSET_MILLIS", &ConfigManager::setBoardEndOffsetMillis},
        {"INPUT_OFFSET_MILLIS", &ConfigManager::setInputOffsetMillis},
        {"MODEM_INIT_SLEEP", &ConfigManager::setModemInitSleep},
    };
    static const std::unordered_map<std::string, BoolSetter> flagKeys = {
        {"FILE_LOG_ACTIVE", &ConfigManager::setFileLogActive},
        {"PRODUCTION_ACTIVE", &ConfigManager::setProductionActive},
        {"SYSTEM_DATABLOCK_ACTIVE", &ConfigManager::setSystemDatablockActive},
        {"SIDE_POSITION_ACTIVE", &ConfigManager::setSidePositionActive},
    };
    if (const BoundedKey* bounded = findBoundedKey(key)) {
        // A bad value is refused whole: text that is no number, or a number outside
        // the bounds, never turns into 0 or a wrapped value.
        long long value = 0;
        if (!parseWholeNumber(text, value) || value < bounded->lowest || value > bounded->highest) {
            VLOG_ERROR << key << " " << textForLog(text) << " refused (allowed " << bounded->lowest
                       << " to " << bounded->highest << "); it stays " << (this->*(bounded->get))();
            return true;
        }
        (this->*(bounded->set))(static_cast<int>(value));
        return true;
    }
    if (auto it = intKeys.find(key); it != intKeys.end()) {
        (this->*(it->second))(stringToInt(text, key));
        return true;
    }
    if (auto it = flagKeys.find(key); it != flagKeys.end()) {
        (this->*(it->second))(stringToInt(text, key) == 1);
        return true;
    }
    if (key == "LOG_LEVEL") {
        SetReportingLevel(stringToInt(text, key));
        return true;
    }
    if (key == "MODEM_APN") {
        setModemApn(text);
        return true;
    }
    if (key == "MODEM_PIN") {
        setModemPin(text);
        return true;
    }
    if (key == "VPN_ADMIN_PASSWORD") {
        setVpnAdminPassword(text);
        return true;
    }
    return false;
}

#define VEXO_TEXT_FIELD(Getter, Setter, field)                  \
    std::string ConfigManager::Getter() const {                 \
        std::lock_guard<std::mutex> lock(textMutex_);           \
        return field;                                           \
    }                                                           \
    void ConfigManager::Setter(const std::string& v) {          \
        std::lock_guard<std::mutex> lock(textMutex_);           \
        field = v;                                              \
    }

VEXO_TEXT_FIELD(getSerialNumber, setSerialNumber, serialNumber_)
VEXO_TEXT_FIELD(getSpareText1, setSpareText1, spare1_)
VEXO_TEXT_FIELD(getSpareText2, setSpareText2, spare2_)
VEXO_TEXT_FIELD(getSpareText3, setSpareText3, spare3_)
VEXO_TEXT_FIELD(getModemApn, setModemApn, modemApn_)
VEXO_TEXT_FIELD(getModemPin, setModemPin, modemPin_)
VEXO_TEXT_FIELD(getVpnAdminPassword, setVpnAdminPassword, vpnAdminPassword_)
#undef VEXO_TEXT_FIELD

void ConfigManager::setClock(Clock clock) {
    std::lock_guard<std::mutex> lock(modeMutex_);
    clock_ = std::move(clock);
}

std::int64_t ConfigManager::nowTicks() const {
    if (clock_) return clock_();
    using namespace std::chrono;
    return duration_cast<duration<std::int64_t, std::ratio<1, 10000000>>>(
               system_clock::now().time_since_epoch())
        .count();
}

void ConfigManager::setModeLocked(int mode) {
    if (mode == 1) {
        modeSince_ = (nowTicks() / 600000000LL) * 60000LL;
        mode_ = 1;
    } else if (mode == 0) {
        modeSince_ = 0;
        mode_ = 0;
    } else {
        mode_ = mode;
    }
}

void ConfigManager::setMode(int mode) {
    std::lock_guard<std::mutex> lock(modeMutex_);
    setModeLocked(mode);
}

int ConfigManager::getMode() {
    std::lock_guard<std::mutex> lock(modeMutex_);
    if (mode_ == 1) {
        std::int64_t minutes = (nowTicks() - modeSince_ * 10000LL) / 600000000LL;
        if (minutes >= 10) setModeLocked(0);
    }
    return mode_;
}

}  // namespace vexo
