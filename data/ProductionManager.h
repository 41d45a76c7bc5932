#pragma once
// The production thread. Every 10 ms it reads the production signals of the data block
// PRODUCTION (item PRODUCTION_STATUS with the bits CYCLE, STATE_PIECE, EMERG, SEND, and
// the optional items PRODUCTION_COUNT, STOP_TYPE, PRODUCTION_SIDE), turns their changes
// into events of the machine state machine (MachineBoard), queues the production message
// of each closed cycle, stops the machine after the idle timeout or on request
// (PRODUCTION_MANAGEMENT), and keeps the SYSTEM item CADENCE: the pieces of the last 61 s.
//
// Started by DeviceManager::startAll and joined by DeviceManager::stopAll.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace vexo {

class Data;
class DataBlock;

class ProductionManager {
public:
    static std::shared_ptr<ProductionManager> getInstance();
    ~ProductionManager();
    ProductionManager(const ProductionManager&) = delete;
    ProductionManager& operator=(const ProductionManager&) = delete;

    // Starts the production thread (updateProduction). A thread still running is left
    // alone (logged); a finished one that nobody joined is joined first.
    void start();
    // Waits for the thread when one was started and not yet joined.
    void join();
    bool isRunning() const { return running_.load(); }

    // The thread body: the turns run until DeviceManager::isStopping (or requestStop).
    void updateProduction();

    // Stores the SYSTEM items IN_CYCLE, IN_IDLE, IN_EMERGENCY as the machine-state items
    // and adds their OPC UA nodes; nothing when there is no SYSTEM block.
    static void initMachineStateItems();

    // A named bit of a status item: a forced bit reads its forced value, any other the
    // item's bit at its position. A missing bit reads false; its WARNING is written once
    // per thread run, not at every turn.
    bool getStatusBit(const std::shared_ptr<Data>& item, const std::string& name);

    // In MachineIdle: sends MachineStop once the machine has been idle for the state
    // timeout (ConfigManager::getStateTimeoutSeconds).
    void checkIdleTimeout();

    // At most once a second: drops the cadence records of 61 s or older and writes the
    // sum of the others into SYSTEM.CADENCE.
    void updateCadence();

    // ---- Pieces of the thread body, also driven directly by tests ----
    // Steps before the loop: machine-state items, the PRODUCTION block and its items.
    // False when the block or its PRODUCTION_STATUS item is missing.
    bool beginThread();
    // One turn of the loop (without the 10 ms pause).
    void turn();
    // Ends the loop at its next check, besides the device manager's stop flag.
    void requestStop() { stopRequested_ = true; }

    // The pause between turns; tests replace it to drive the loop without sleeping.
    void setSleeper(std::function<void(std::chrono::milliseconds)> sleeper);

    // Puts the values kept across thread runs back to their initial values (and the
    // machine with them). For tests, which share one process.
    void resetForTest();

    // Values kept across restarts of the thread.
    bool lastCycle = false;
    bool lastEmerg = true;
    bool lastStatePiece = false;
    bool pieceFlag = false;
    bool sendRequested = false;

private:
    ProductionManager();

    bool stopping();
    // Reads one optional number item into target; a text that is not a number keeps the
    // value and is logged once until the item reads a number again.
    void readNumber(const std::shared_ptr<Data>& item, std::int64_t& target, bool& reported);
    void stopRequest();
    void queueHeldMessages();
    // Queue "001" missing or refusing: logged once, tried again after a pause.
    void queueFailed(const char* what);
    bool queueRetryDue() const;

    std::chrono::steady_clock::time_point lastCadenceUpdate;

    // Emergency filter: time the EMERG input was first seen active and not yet confirmed.
    bool emergPending_ = false;
    std::chrono::steady_clock::time_point emergSince_{};

    // Per thread run: the block and items of PRODUCTION, and the one-time reports.
    std::shared_ptr<DataBlock> block_;
    std::shared_ptr<Data> status_;
    std::shared_ptr<Data> countItem_;
    std::shared_ptr<Data> stopTypeItem_;
    std::shared_ptr<Data> sideItem_;
    bool sideFromBoard_ = false;
    std::set<std::string> missingBitsReported_;
    bool countReported_ = false;
    bool stopTypeReported_ = false;
    bool sideReported_ = false;
    bool queueMissingReported_ = false;
    std::chrono::steady_clock::time_point queueRetryAt_{};
    bool stopBitMissingReported_ = false;

    std::function<void(std::chrono::milliseconds)> sleeper_;
    std::mutex threadMutex_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};
};

}  // namespace vexo
