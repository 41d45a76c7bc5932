#pragma once
// Runtime configuration: one typed field per general key of the settings file's
// configuration section, plus the values only the running system sets (publish mode
// with its time stamp, and the state time-out handed out by the server).
//
// Every field is read and written whole from several threads (main loop, server
// link, device, production and expression threads): numbers and flags are atomics,
// texts sit behind one mutex, and mode with its time stamp change together under
// their own mutex.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vexo {

class ConfigManager {
public:
    static std::shared_ptr<ConfigManager> getInstance();

    ConfigManager();

    // Applies one entry of the configuration section: key (exact, case-sensitive)
    // and its element text, converted as the key table says (integer keys through
    // stringToInt with the key as context; flags are true only for the integer 1;
    // LOG_LEVEL goes straight to SetReportingLevel; MODEM_APN, MODEM_PIN and
    // VPN_ADMIN_PASSWORD are taken unchanged). SERIAL_NUMBER is not handled here
    // (it needs decryption; the settings reader does it). Returns false for a key
    // it does not know, which the caller ignores without a log line.
    // Bounded keys (LOOP_SLEEP, MAX_QUEUE, ALARMS_COUNT, TIMERS_COUNT): a text that is
    // no number or a value outside the bounds is refused with one ERROR line naming the
    // key, and the value stays.
    bool applyConfigKey(const std::string& key, const std::string& text);
    // The counts that size what the settings build (ALARMS_COUNT, TIMERS_COUNT) are
    // checked before anything is loaded: false, with one ERROR line naming the key,
    // when the value is beyond its bounds; then the settings must not be loaded at all.
    // True for every other key.
    static bool checkLoadBound(const std::string& key, const std::string& text);

    // Puts every field back to its default (tests, and a fresh start).
    void resetToDefaults();

    std::string getSerialNumber() const;
    void setSerialNumber(const std::string& value);

    int getLoopSleep() const { return loopSleep_; }
    void setLoopSleep(int v) { loopSleep_ = v; }
    int getInitSleep() const { return initSleep_; }
    void setInitSleep(int v) { initSleep_ = v; }
    // Bounds of the bounded keys (see applyConfigKey).
    static constexpr int kLoopSleepHighest = 60000;  // milliseconds
    static constexpr int kMaxQueueLowest = 1;
    static constexpr int kMaxQueueHighest = 100000;
    static constexpr int kAlarmsCountHighest = 10000;
    static constexpr int kTimersCountHighest = 1000;  // each timer is a block of five items
    int getMaxQueue() const { return maxQueue_; }
    void setMaxQueue(int v) { maxQueue_ = v; }
    int getStateTimeoutSeconds() const { return stateTimeoutSeconds_; }
    void setStateTimeoutSeconds(int v) { stateTimeoutSeconds_ = v; }
    bool isFileLogActive() const { return fileLogActive_; }
    void setFileLogActive(bool v) { fileLogActive_ = v; }
    int getMinSecToSend() const { return minSecToSend_; }
    void setMinSecToSend(int v) { minSecToSend_ = v; }
    int getWifiConnectSleep() const { return wifiConnectSleep_; }
    void setWifiConnectSleep(int v) { wifiConnectSleep_ = v; }
    int getMinMillisecondsEmergency() const { return minMillisecondsEmergency_; }
    void setMinMillisecondsEmergency(int v) { minMillisecondsEmergency_ = v; }
    int getMinMillisecondsCycle() const { return minMillisecondsCycle_; }
    void setMinMillisecondsCycle(int v) { minMillisecondsCycle_ = v; }

    // Three spare texts: nothing reads or writes them, no key sets them.
    std::string getSpareText1() const;
    void setSpareText1(const std::string& v);
    std::string getSpareText2() const;
    void setSpareText2(const std::string& v);
    std::string getSpareText3() const;
    void setSpareText3(const std::string& v);

    int getCycleFuncType() const { return cycleFuncType_; }
    void setCycleFuncType(int v) { cycleFuncType_ = v; }
    bool isProductionActive() const { return productionActive_; }
    void setProductionActive(bool v) { productionActive_ = v; }
    bool isSystemDatablockActive() const { return systemDatablockActive_; }
    void setSystemDatablockActive(bool v) { systemDatablockActive_ = v; }
    int getSystemDatablockSecondsToSend() const { return systemDatablockSecondsToSend_; }
    void setSystemDatablockSecondsToSend(int v) { systemDatablockSecondsToSend_ = v; }
    int getAlarmsCount() const { return alarmsCount_; }
    void setAlarmsCount(int v) { alarmsCount_ = v; }
    int getTimersCount() const { return timersCount_; }
    void setTimersCount(int v) { timersCount_ = v; }
    int getBoardStartOffsetMillis() const { return boardStartOffsetMillis_; }
    void setBoardStartOffsetMillis(int v) { boardStartOffsetMillis_ = v; }
    int getBoardEndOffsetMillis() const { return boardEndOffsetMillis_; }
    void setBoardEndOffsetMillis(int v) { boardEndOffsetMillis_ = v; }
    int getInputOffsetMillis() const { return inputOffsetMillis_; }
    void setInputOffsetMillis(int v) { inputOffsetMillis_ = v; }

    // Publish mode. setMode(1) stamps the current whole minute; setMode(0) clears the
    // stamp; other values keep it. getMode() in mode 1 falls back to 0 once ten whole
    // minutes have passed since the stamp (checked and changed atomically).
    int getMode();
    void setMode(int mode);

    std::string getModemApn() const;
    void setModemApn(const std::string& v);
    std::string getModemPin() const;
    void setModemPin(const std::string& v);
    int getModemInitSleep() const { return modemInitSleep_; }
    void setModemInitSleep(int v) { modemInitSleep_ = v; }
    bool isSidePositionActive() const { return sidePositionActive_; }
    void setSidePositionActive(bool v) { sidePositionActive_ = v; }

    // Administrator password of the local VPN server (key VPN_ADMIN_PASSWORD);
    // empty when absent, no built-in value. Never log it.
    std::string getVpnAdminPassword() const;
    void setVpnAdminPassword(const std::string& v);

    // Test seam for the mode fall-back: the clock in 100-nanosecond units since
    // 1970-01-01 00:00 UTC. An empty function restores the system clock.
    using Clock = std::function<std::int64_t()>;
    void setClock(Clock clock);

private:
    std::int64_t nowTicks() const;
    void setModeLocked(int mode);

    mutable std::mutex textMutex_;
    std::string serialNumber_;
    std::string spare1_, spare2_, spare3_;
    std::string modemApn_, modemPin_, vpnAdminPassword_;

    std::atomic<int> loopSleep_{100};
    std::atomic<int> initSleep_{100};
    std::atomic<int> maxQueue_{500};
    std::atomic<int> stateTimeoutSeconds_{900};
    std::atomic<bool> fileLogActive_{false};
    std::atomic<int> minSecToSend_{1};
    std::atomic<int> wifiConnectSleep_{0};
    std::atomic<int> minMillisecondsEmergency_{100};
    std::atomic<int> minMillisecondsCycle_{500};
    std::atomic<int> cycleFuncType_{0};
    std::atomic<bool> productionActive_{true};
    std::atomic<bool> systemDatablockActive_{false};
    std::atomic<int> systemDatablockSecondsToSend_{0};
    std::atomic<int> alarmsCount_{0};
    std::atomic<int> timersCount_{0};
    std::atomic<int> boardStartOffsetMillis_{500};
    std::atomic<int> boardEndOffsetMillis_{500};
    std::atomic<int> inputOffsetMillis_{100};
    std::atomic<int> modemInitSleep_{0};
    std::atomic<bool> sidePositionActive_{false};

    mutable std::mutex modeMutex_;
    int mode_ = 0;
    std::int64_t modeSince_ = 0;  // milliseconds since 1970, whole minutes
    Clock clock_;
};

}  // namespace vexo
