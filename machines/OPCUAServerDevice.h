#pragma once

// The embedded OPC UA server (open62541 1.4).
//
// There is one server per process. Its state (handle, flags, registries) is
// process-wide, so the static operations below can be called by any part of
// the gateway without a reference to the device. The library server is only
// ever used under a shared lock that keeps the handle alive: the server
// thread releases the server only after taking that lock exclusively, so a
// writer on another thread never touches a released server. The open62541
// build is thread-safe (UA_MULTITHREADING 100): the library serialises the
// calls themselves.
//
// The library holds its own lock while it runs the item callbacks, which take
// the item's, the block's and the expression lock: never call the operations
// below while holding one of those locks.
//
// Listening port: 4840. The environment variable VEXO_OPCUA_PORT chooses
// another one (tests run suites side by side), VEXO_OPCUA_HOST limits the
// listening address (default: every interface).

#include <open62541/server.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "machines/IDevice.h"

namespace vexo {

class Data;
class DataBlock;

// One alarm of an alarm source, published as an "Alarm.Type" structure.
struct AlarmRecord {
    uint16_t code = 0;
    uint8_t type = 0;
    uint8_t priority = 0;
    std::string description;
};

// In-memory form of "Alarm.Type" as the library handles it (the custom type
// description below describes this layout).
struct UaAlarmType {
    UA_UInt16 code;
    UA_Byte type;
    UA_Byte priority;
    UA_String description;
};

class OPCUAServerDevice : public IDeviceTCP {
public:
    static constexpr uint16_t DEFAULT_PORT = 4840;
    static constexpr uint32_t ALARM_TYPE_ID = 4242;
    static constexpr uint32_t ALARM_ENCODING_ID = 1;
    static constexpr uint32_t ALARM_VARIABLE_TYPE_ID = 4243;
    static constexpr size_t MAX_ALARMS = 50;

    OPCUAServerDevice(const std::string& id, const ConnectionParams& params);
    ~OPCUAServerDevice() override;

    int16_t connect() override;
    void disconnect() override;
    void tick() override;
    int readRegisters(std::shared_ptr<DataBlock> block) override;
    int writeRegisters(std::shared_ptr<DataBlock> block) override;
    bool writesToMachine() const override { return false; }
    int getDataTypeSize(int type) const override;
    int getAddressMode() const override;
    int getDeviceCategory() const override;

    // ---- process-wide server operations ----

    // The current server handle, or null. Valid only for the current run of
    // the server: prefer withServer, which keeps the handle alive meanwhile.
    static UA_Server* getServer();
    static bool isRunning();
    // Runs fn with the server handle while a server exists (and runs);
    // returns false, without calling fn, otherwise.
    static bool withServer(const std::function<void(UA_Server*)>& fn);

    // Index into UA_TYPES for an item type code.
    static int uaTypeIndex(int typeCode);
    static const UA_DataType* alarmDataType();

    // The node ids returned by registerNode and addObjectNode are the caller's
    // (UA_NodeId_clear); a null id when no server exists.
    static UA_NodeId registerNode(const std::string& kind, const std::string& prefix,
                                  const std::string& description);
    // parent: UA_NODEID_NULL for the Objects folder.
    static UA_NodeId addObjectNode(UA_UInt16 ns, const UA_NodeId& parent, const std::string& id,
                                   const std::string& display, const std::string& description);
    static void addVariableNode(int typeCode, const std::string& description,
                                const std::string& display, const std::string& id,
                                const UA_NodeId& parent);
    // A read-only variable in the given namespace (used by the data memory
    // for its machine-state variables, which live in namespace 1 under the
    // Objects folder).
    static void addVariableNodeNs(UA_UInt16 ns, int typeCode, const std::string& description,
                                  const std::string& display, const std::string& id,
                                  const UA_NodeId& parent);

    static void addAlarmsListVariable(const std::string& key, const UA_NodeId& parent);
    // The source's list of alarm records (created empty when absent). Each
    // source fills its own list from one thread; the reference stays valid
    // for the life of the process.
    static std::vector<AlarmRecord>& getAlarmList(const std::string& key);
    // A copy of the source's records, taken under the registry lock: for readers on
    // another thread than the source's.
    static std::vector<AlarmRecord> copyAlarmList(const std::string& key);
    static void addAlarm(const std::string& key, uint16_t code, uint8_t type, uint8_t priority,
                         const std::string& text);
    // Replaces the source's records in one step (under the registry lock).
    static void setAlarmList(const std::string& key, std::vector<AlarmRecord> records);
    static void publishAlarmList(const std::string& key);

    static void writeUInt32Node(UA_UInt16 ns, const std::string& id, uint32_t value);
    static void writeStringNode(UA_UInt16 ns, const std::string& id, const std::string& value);
    static void writeBooleanNode(UA_UInt16 ns, const std::string& id, bool value);
    // Writes the item's current value into the node ns=1;s=<item name>,
    // typed as the item variables are.
    static void writeItemValue(const std::shared_ptr<Data>& item);

    // The port and host the next start listens on.
    static uint16_t listenPort();
    static std::string listenHost();
    // Minimum time between two start attempts after a failed start.
    static void setRetryInterval(std::chrono::milliseconds interval);

    // Blocks of this device that have their nodes (by block id).
    size_t publishedBlockCount() const;

private:
    void addBlockNodes(const std::shared_ptr<DataBlock>& block);
    bool stopServer(bool onlyOwn);

    // One connect or disconnect of this device at a time (start-up, the main
    // loop's read pass and tick, a reload on the WebSocket thread).
    std::recursive_mutex connectMutex_;
    mutable std::mutex publishedMutex_;
    std::map<std::string, std::shared_ptr<DataBlock>> published_;
    std::atomic<bool> startFailed_{false};
    std::chrono::steady_clock::time_point lastAttempt_{};  // connectMutex_
};

}  // namespace vexo
