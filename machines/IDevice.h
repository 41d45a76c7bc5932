#pragma once
// The device interface every device of the gateway implements (machine connectors,
// the I/O board, OPC UA client and server, printers, the server link and the
// internal devices), with the behaviour all of them share:
//  - the connection state, mirrored into the SYSTEM block and reported to the server
//    as a device-status (DEVSTAT) message;
//  - a rate-limited debug (DEBUG) message to the server;
//  - the set of data blocks changed since the last publication and the default
//    periodic tick (the publish pass) that turns that set into DB/HIS messages in
//    queue "001" on the main loop.
//
// Threads: tick() runs on the main loop; notifyChanged(), setConnected() and
// sendDebugMessage() run on whatever thread reads or writes the device (device
// threads, main loop, expression thread, WebSocket thread, OPC UA server thread).
// Every piece of shared state below is guarded by the device's own state mutex,
// which is never held while calling out to blocks, queues or the logger.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct UA_Server;  // open62541 server handle (not owned by any device)

namespace vexo {

class DataBlock;

// Connection parameters of a device entry of the settings file (the `config`
// children of its `conn` element). Each connector decides which fields it uses; for
// the server-link device `ip` holds the whole server address (scheme, host, port).
struct ConnectionParams {
    std::string ip;
    int port = 0;
    std::string username;
    std::string password;
    int rack = 0;
    int slot = 0;
    std::string ip2;
    int port2 = 0;
    bool simulated = false;
};

class IDevice : public std::enable_shared_from_this<IDevice> {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using NowFunction = std::function<TimePoint()>;

    explicit IDevice(std::string id);
    virtual ~IDevice();

    IDevice(const IDevice&) = delete;
    IDevice& operator=(const IDevice&) = delete;

    // Opens the connection: 0 on success, -1 on failure. A device that connects
    // inside its own polling loop returns 0 here.
    virtual int16_t connect() = 0;
    // Closes the connection.
    virtual void disconnect() = 0;
    // Called by DeviceManager::closeDevice right after disconnect(); nothing by default.
    virtual void onClose();
    // Periodic work on the main loop; the default is the publish pass.
    virtual void tick();
    // Reads the device into the block (possibly empty). A device thread calls it once
    // with an empty pointer and the device loops inside until DeviceManager stops.
    virtual int readRegisters(std::shared_ptr<DataBlock> block) = 0;
    // Writes the block's values to the device; 0 on success.
    virtual int writeRegisters(std::shared_ptr<DataBlock> block) = 0;
    // Size of one value of the DataType code in the device's address units.
    virtual int getDataTypeSize(int type) const = 0;
    virtual int getAddressMode() const = 0;
    virtual int getDeviceCategory() const = 0;

    std::string getId() const { return id; }
    std::string getAlias() const;
    void setAlias(const std::string& alias);
    bool isConnected() const { return connected.load(); }
    // alias + ".ACTIVE": the name of the device's BOOL item in the SYSTEM block.
    std::string getActiveVariableName() const;

    std::string getLastError() const;
    void setLastError(const std::string& text);

    // Records the connection state, mirrors it into the SYSTEM block's
    // alias + ".ACTIVE" item and queues a device-status message.
    void setConnected(bool flag);
    // Records a block for the next publish pass (never a block named "VEXO").
    void notifyChanged(const std::shared_ptr<DataBlock>& block);
    // Whether a block may be recorded for publication: every block but "VEXO".
    static bool isRecordable(const DataBlock& block);
    // Queues one DEVSTAT message unless an equal one (same id and state) is waiting.
    void sendDeviceStatus();
    // Queues one DEBUG message; after one, further ones of this device are dropped
    // until more than 5 whole seconds have passed.
    void sendDebugMessage(const std::string& text);

    // The blocks of this device that one read pass of the data memory read, when the
    // device leaves their record to the pass (passRecordsReads), in ascending id order,
    // and those of them that have a send condition. Built once per registry state and
    // publish mode and shared by every pass until then.
    struct PassReads {
        std::vector<std::shared_ptr<DataBlock>> all;
        std::vector<std::shared_ptr<DataBlock>> withCondition;
    };
    // True for a device whose read of a block always ends by recording the block
    // (notifyChanged): the read pass then calls readUnrecorded and records all the
    // blocks it read of the device at once (recordPassReads), and skips the call for
    // blocks where readNeedsWork is false.
    virtual bool passRecordsReads() const { return false; }
    virtual bool readNeedsWork(const DataBlock& block) const;
    virtual void readUnrecorded(const std::shared_ptr<DataBlock>& block);
    // Records every block of the set, as notifyChanged on each would (never a retired
    // device). A set that replaces another one not yet published keeps its blocks
    // recorded.
    void recordPassReads(const std::shared_ptr<const PassReads>& reads);

    // The blocks recorded since the last publish pass, in ascending id order.
    std::vector<std::shared_ptr<DataBlock>> getChangedBlocks() const;
    // Forgets the recorded blocks. A block holds its device and a device its recorded
    // blocks: DeviceManager clears a device it drops, so neither outlives the other.
    void clearChangedBlocks();

    // Replaces the steady clock used for the publish period, the debug window and the
    // devices' own timing (tests inject a manual clock). Not thread-safe against
    // running device threads: set it before the device runs.
    void setClock(NowFunction now);
    TimePoint now() const;

    // The size rule shared by the internal devices: BOOL 1, BYTE 8, WORD 16, else 0.
    static int internalDataTypeSize(int type);

    // True for a device class that polls in a loop of its own inside
    // readRegisters(empty block) (Modbus, FOCAS, Heidenhain): DeviceManager gives it a
    // thread whatever its id, and the main loop's read pass skips its blocks.
    virtual bool hasOwnThread() const { return false; }

    // False for a device with no machine behind it (system, alarms, timers, generic,
    // SQLite, OPC UA server, server link): its writeRegisters has nothing to write, so
    // publishing a writable block of it leaves no write pending.
    virtual bool writesToMachine() const { return true; }

    // The stop request of this device's own polling loop (set by DeviceManager when it
    // closes or replaces the device, cleared when it connects it again).
    void requestStop(bool flag);
    // True when DeviceManager stops all devices or this device was asked to stop.
    bool isStopRequested() const;
    // Called when this device is asked to stop (before its thread is joined), for a loop
    // that waits on something the stop flag cannot wake, such as an input driver.
    virtual void onStopRequested() {}

protected:
    // Sleeps up to `period` but wakes as soon as a stop is requested; true when
    // stopping. Polling loops pause with it, so a stop ends them within one period.
    bool pauseUnlessStopping(std::chrono::milliseconds period) const;

    // The publish pass (the default tick). Exposed for devices that replace tick()
    // but still want their blocks published.
    void publishChangedBlocks();
    // Empties a set taken out of changedBlocks and keeps its entries for reuse.
    void keepSpareEntries(std::map<std::string, std::shared_ptr<DataBlock>>& done);

    mutable std::mutex stateMutex;  // guards the fields below marked (S)

    std::string lastError;          // (S)
    const std::string id;
    std::vector<uint8_t> buffer;    // free for subclasses
    std::string alias;              // (S)
    std::atomic<bool> connected{false};
    TimePoint lastPublish;          // (S)
    std::map<std::string, std::shared_ptr<DataBlock>> changedBlocks;  // (S)
    // The blocks recorded by the last read pass besides changedBlocks (one shared set
    // instead of an entry per block and pass). (S)
    std::shared_ptr<const PassReads> passReads;
    // Entries of changedBlocks that a publish pass emptied, kept for the next
    // records: a device that records its blocks at every read pass then records
    // them without allocating. (S)
    std::vector<std::map<std::string, std::shared_ptr<DataBlock>>::node_type> spareEntries;
    bool debugSent = false;         // (S)
    TimePoint lastDebug;            // (S)

private:
    friend class DeviceManager;
    NowFunction clock_;
    std::atomic<bool> stopRequested_{false};
    // Held by DeviceManager while it ticks, closes or retires the device, so a device
    // is never ticked while it is being closed or after it has been replaced.
    std::recursive_mutex useMutex_;
    // Set (under useMutex_) when DeviceManager drops the device. A retired device is
    // never ticked, so it records no changed block either: its blocks may still be
    // written (expression thread, OPC UA clients) until the data memory lets them go,
    // and a recorded block would hold the device that holds the block for ever.
    std::atomic<bool> retired_{false};
};

// A device with the connection parameters of its settings entry.
class IDeviceTCP : public IDevice {
public:
    IDeviceTCP(std::string id, ConnectionParams params);
    const ConnectionParams& getConnectionParams() const { return connectionParams; }

protected:
    ConnectionParams connectionParams;
};

// A device that adds its own nodes and methods to the embedded OPC UA server.
class IDeviceOPCUA : public IDeviceTCP {
public:
    IDeviceOPCUA(std::string id, ConnectionParams params);

    // Adds the device's objects, folders and variables; empty by default.
    virtual void addOPCUANodes();
    // Adds the device's OPC UA methods; empty by default.
    virtual void addOPCUAMethods();

    // The handle of the current run of the embedded server, or nullptr while none
    // runs. Asked afresh at every call (never cached), so a device that outlives a
    // server restart never uses the handle of an ended run.
    UA_Server* getServer() const;

    // The embedded server installs the function that answers getServer().
    using ServerProvider = std::function<UA_Server*()>;
    static void setServerProvider(ServerProvider provider);
};

}  // namespace vexo
