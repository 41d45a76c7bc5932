/*
 * Runs one OPC UA server for the whole process in a thread of its own and publishes block items,
 * alarm lists and machine states in it. Item variables hold no value: the library calls back into
 * the Data item on each client read or write, whereas alarm lists and the other variables are
 * pushed into the server by the static write and publish functions. Every device object works on
 * the same shared state, so connect either starts the server or joins the one already running,
 * then adds the nodes. The server pointer is used under a shared lock and released under an
 * exclusive one, which keeps a stop from pulling it away during a call. Nodes vanish with their
 * server, so each start has to add them again, while alarm records survive.
 */
#include "machines/OPCUAServerDevice.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <open62541/plugin/log.h>
#include <open62541/server_config_default.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <shared_mutex>
#include <thread>

#include "core/ConfigManager.h"
#include "core/Log.h"
#include "data/Data.h"
#include "data/DataBlock.h"
#include "data/DataManager.h"
#include "data/MaintenanceManager.h"
#include "machines/AlarmsDevice.h"
#include "machines/DeviceManager.h"

namespace vexo {

namespace {

// ---------------------------------------------------------------- logging

void logLine(int level, const std::string& text) { VLOG(level) << text; }

// Library messages: errors reach our log, the rest only at DEBUG.
void libraryLog(void*, UA_LogLevel level, UA_LogCategory, const char* msg, va_list args) {
    // Filtered before formatting, so that the library's many low-level messages cost nothing while
    // DEBUG is off.
    if (level < UA_LOGLEVEL_ERROR && !logEnabled(logDEBUG)) return;
    // Longer messages are cut to 511 characters by vsnprintf. The formatting works on a copy of
    // the arguments, which leaves the library's own list untouched.
    char buffer[512];
    va_list copy;
    va_copy(copy, args);
    std::vsnprintf(buffer, sizeof buffer, msg, copy);
    va_end(copy);
    if (level >= UA_LOGLEVEL_ERROR)
        logLine(logERROR, std::string("OPCUA library: ") + buffer);
    else
        logLine(logDEBUG, std::string("OPCUA library: ") + buffer);
}

// Static because each server's config keeps a pointer to it for the length of its run. It has no
// context and no clear function, so there is nothing to release.
UA_Logger g_libraryLogger{libraryLog, nullptr, nullptr};

// ---------------------------------------------------------------- Alarm.Type

UA_DataTypeMember g_alarmMembers[4] = {
    {"code", &UA_TYPES[UA_TYPES_UINT16], 0, false, false},
    {"type", &UA_TYPES[UA_TYPES_BYTE],
     offsetof(UaAlarmType, type) - offsetof(UaAlarmType, code) - sizeof(UA_UInt16), false, false},
    {"priority", &UA_TYPES[UA_TYPES_BYTE],
     offsetof(UaAlarmType, priority) - offsetof(UaAlarmType, type) - sizeof(UA_Byte), false, false},
    {"description", &UA_TYPES[UA_TYPES_STRING],
     offsetof(UaAlarmType, description) - offsetof(UaAlarmType, priority) - sizeof(UA_Byte), false,
     false},
};

// Tells the library how to walk a UaAlarmType in memory. The third value of each member is the
// padding since the end of the one before: with priority at offset 3 and description at 8, it is 8
// - 3 - 1 = 4. The members must stay in the order of the struct, and their count here must match
// the array.
UA_DataType g_alarmType = {
    "Alarm.Type",
    {1, UA_NODEIDTYPE_NUMERIC, {OPCUAServerDevice::ALARM_TYPE_ID}},
    {1, UA_NODEIDTYPE_NUMERIC, {OPCUAServerDevice::ALARM_ENCODING_ID}},
    sizeof(UaAlarmType),
    UA_DATATYPEKIND_STRUCTURE,
    false,  // holds a string: copied and released deeply
    false,
    4,
    g_alarmMembers,
};

// ---------------------------------------------------------------- state

struct ItemContext {
    // Both pointers own their object: a node carries only the raw address of this context, so the
    // context must keep block and item alive for as long as a client may read them.
    std::shared_ptr<DataBlock> block;
    std::shared_ptr<Data> item;
};

struct AlarmEntry {
    UA_NodeId node = UA_NODEID_NULL;  // owned (string ids are allocated)
    // The full list, also when it is longer than what the node can show; publishAlarmList cuts its
    // own copy.
    std::vector<AlarmRecord> records;
    bool overflowReported = false;    // more than MAX_ALARMS records, logged once
};

// Shared by every device object and every static function. connect takes lifecycleMutex first and
// handleMutex inside it; withHandle callers take registryMutex inside handleMutex. Keep to that
// order, and never ask for handleMutex while holding registryMutex, or two threads can block each
// other.
struct ServerState {
    // Keeps the handle alive: shared by every user, exclusive when the
    // server thread publishes or releases the handle.
    std::shared_mutex handleMutex;
    UA_Server* server = nullptr;
    std::atomic<bool> initialising{true};
    std::atomic<bool> running{true};

    // One start or stop at a time.
    std::mutex lifecycleMutex;
    // Joinable from a start until the join in stopServer or connect; stopServer takes that as the
    // sign that there is something to stop.
    std::thread thread;
    const void* owner = nullptr;  // the device that started the running server

    // Guards the four fields that follow. It is held for short map and vector work only, not
    // across calls into the library.
    std::mutex registryMutex;
    std::map<std::string, AlarmEntry> alarms;
    // The next free number for each kind, used by registerNode to build names. Emptied when a run
    // ends, so names start from 0 again.
    std::map<std::string, uint32_t> kinds;
    // Counts the registrations of all kinds together. Unlike kinds, it runs on when a server ends.
    uint16_t namespaceCounter = 0;
    // Held by pointer so that a context keeps its address when the vector grows; the nodes refer
    // to that address.
    std::vector<std::unique_ptr<ItemContext>> contexts;

    // Least time between two start attempts after a failure, common to all devices.
    std::atomic<int64_t> retryIntervalMs{5000};
};

// Never destroyed: devices stopped during static teardown still find it.
ServerState& state() {
    static ServerState* s = new ServerState;
    return *s;
}

// These views point into their argument: never pass a temporary string.
UA_LocalizedText text(const char* s) {
    return UA_LOCALIZEDTEXT(const_cast<char*>("en-US"), const_cast<char*>(s));
}
UA_LocalizedText text(const std::string& s) { return text(s.c_str()); }
// Makes a temporary string a compile error. The result would otherwise point into freed memory as
// soon as the statement ended; stringNode and qualified guard themselves the same way.
UA_LocalizedText text(std::string&&) = delete;

UA_NodeId stringNode(UA_UInt16 ns, const std::string& id) {
    return UA_NODEID_STRING(ns, const_cast<char*>(id.c_str()));
}
UA_NodeId stringNode(UA_UInt16, std::string&&) = delete;

UA_QualifiedName qualified(UA_UInt16 ns, const std::string& name) {
    return UA_QUALIFIEDNAME(ns, const_cast<char*>(name.c_str()));
}
UA_QualifiedName qualified(UA_UInt16, std::string&&) = delete;

// A numeric id owns no memory, so one static object can be handed out by reference. Callers need a
// reference here in order to choose between it and the parent without copying.
const UA_NodeId& objectsFolder() {
    static const UA_NodeId id = UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER);
    return id;
}

// Runs fn with the handle while a server exists; requireRunning adds the
// running flag to the test (the value writers need it).
template <class Fn>
bool withHandle(bool requireRunning, Fn&& fn) {
    // The shared lock lasts for the whole of fn, so the server thread cannot release the handle
    // meanwhile. A result of false means that fn did not run at all. fn must not call withHandle
    // or anything built on it, as a thread may not lock the same shared mutex twice.
    auto& s = state();
    std::shared_lock lock(s.handleMutex);
    if (!s.server) return false;
    if (requireRunning && !s.running.load()) return false;
    fn(s.server);
    return true;
}

// Initial value of a variable node, by item type code.
void setInitialValue(UA_VariableAttributes& attr, int code, UA_Variant& holder) {
    // The value is allocated once and owned by holder; attr.value is a shallow copy of it. The
    // caller clears holder after the node was added and must leave attr.value alone, or the memory
    // is freed twice.
    const UA_DataType* type = &UA_TYPES[OPCUAServerDevice::uaTypeIndex(code)];
    switch (code) {
        case BOOL: case BYTE: case WORD: case DWORD: case INT: case INT32: case UINT32: case DOUBLE: {
            // UA_new returns zeroed memory, which is the wanted initial value for all of these
            // types.
            void* zero = UA_new(type);
            UA_Variant_setScalar(&holder, zero, type);
            attr.value = holder;
            break;
        }
        case STRING: {
            UA_String* empty = UA_String_new();
            UA_Variant_setScalar(&holder, empty, type);
            attr.value = holder;
            break;
        }
        case DATE_TIME_UTC: {
            // x
            UA_DateTime* now = UA_DateTime_new();
            *now = UA_DateTime_now();
            UA_Variant_setScalar(&holder, now, type);
            attr.value = holder;
            break;
        }
        // A type without an OPC UA form leaves holder empty. The node can still be added, because
        // the server's config accepts variables without a value.
        default:
            break;
    }
}

// The item's current value as the variable shows it; false for types that
// have no OPC UA form.
bool itemToVariant(Data& item, UA_Variant& out) {
    // Each case makes a copy that belongs to out, so the caller has to clear the variant. On false
    // nothing was put into it.
    switch (static_cast<int>(item.getType())) {
        case BOOL: {
            UA_Boolean v = item.getBit(0) != 0;
            return UA_Variant_setScalarCopy(&out, &v, &UA_TYPES[UA_TYPES_BOOLEAN]) == UA_STATUSCODE_GOOD;
        }
        case BYTE: {
            UA_Byte v = item.getByte();
            return UA_Variant_setScalarCopy(&out, &v, &UA_TYPES[UA_TYPES_BYTE]) == UA_STATUSCODE_GOOD;
        }
        case WORD: {
            UA_UInt16 v = item.getWord();
            return UA_Variant_setScalarCopy(&out, &v, &UA_TYPES[UA_TYPES_UINT16]) == UA_STATUSCODE_GOOD;
        }
        case DWORD:
        case UINT32: {
            UA_UInt32 v = item.getDWord();
            return UA_Variant_setScalarCopy(&out, &v, &UA_TYPES[UA_TYPES_UINT32]) == UA_STATUSCODE_GOOD;
        }
        case INT: {
            UA_Int16 v = item.getInt();
            return UA_Variant_setScalarCopy(&out, &v, &UA_TYPES[UA_TYPES_INT16]) == UA_STATUSCODE_GOOD;
        }
        case INT32: {
            UA_Int32 v = item.getInt32();
            return UA_Variant_setScalarCopy(&out, &v, &UA_TYPES[UA_TYPES_INT32]) == UA_STATUSCODE_GOOD;
        }
        case STRING: {
            std::string t = item.toString();
            // A view with an explicit length, not a terminated string, so zero bytes inside the
            // text survive. It is copied before t goes out of scope.
            UA_String v{t.size(), reinterpret_cast<UA_Byte*>(t.data())};
            return UA_Variant_setScalarCopy(&out, &v, &UA_TYPES[UA_TYPES_STRING]) == UA_STATUSCODE_GOOD;
        }
        case DOUBLE: {
            UA_Double v = item.getDouble();
            return UA_Variant_setScalarCopy(&out, &v, &UA_TYPES[UA_TYPES_DOUBLE]) == UA_STATUSCODE_GOOD;
        }
        case DATE_TIME_UTC: {
            UA_DateTime v = item.getDateTimeUtc();
            return UA_Variant_setScalarCopy(&out, &v, &UA_TYPES[UA_TYPES_DATETIME]) == UA_STATUSCODE_GOOD;
        }
        default:
            return false;
    }
}

template <class T>
std::vector<uint8_t> littleEndian(T value) {
    // The raw form that setRaw gets for numbers: a 16-bit 0x1234 becomes the two bytes 34 12.
    std::vector<uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));  // x86_64: least significant first
    return bytes;
}

// ---------------------------------------------------------------- callbacks

UA_StatusCode onReadValue(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* nodeContext,
                          UA_Boolean, const UA_NumericRange*, UA_DataValue* value) {
    // Runs inside the library's handling of a client read and fetches the item's value at that
    // moment, so nothing has to be pushed when an item changes. A type without an OPC UA form
    // answers with a good status and no value rather than an error.
    auto* ctx = static_cast<ItemContext*>(nodeContext);
    if (ctx && ctx->item && itemToVariant(*ctx->item, value->value)) value->hasValue = true;
    return UA_STATUSCODE_GOOD;
}

template <class T>
bool scalarOf(const UA_DataValue* data, int typeIndex, T& out) {
    // The type must match exactly, with no conversion: an INT16 sent to a variable of UINT16 is
    // refused, even when the number would fit. T has to be the C type of typeIndex, since
    // sizeof(T) bytes are copied.
    if (!data->hasValue || !UA_Variant_isScalar(&data->value) ||
        data->value.type != &UA_TYPES[typeIndex])
        return false;
    std::memcpy(&out, data->value.data, sizeof(T));
    return true;
}

// Checks a client's value, turns it into raw bytes, stores them and passes the block on to its
// device. The checks on context, status and range come first, so that a refused write leaves the
// item as it was.
UA_StatusCode onWriteValue(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* nodeContext,
                           const UA_NumericRange* range, const UA_DataValue* data) {
    auto* ctx = static_cast<ItemContext*>(nodeContext);
    if (!ctx || !ctx->item) return UA_STATUSCODE_BADNODEIDUNKNOWN;
    // Only a bad status is turned away; a value marked uncertain goes on to the type check.
    if (data->hasStatus && UA_StatusCode_isBad(data->status)) return UA_STATUSCODE_BADDATAUNAVAILABLE;
    // A range would address part of a value, and the cases below replace an item as a whole.
    if (range) return UA_STATUSCODE_BADINDEXRANGEINVALID;
    Data& item = *ctx->item;
    const int code = static_cast<int>(item.getType());

    // Two separate answers: valid says the client sent the right type, an empty image says there
    // is nothing to store. Writing 7 to an item that already holds 7 is valid with an empty image,
    // and the client gets a good status without any write to the device.
    bool valid = false;
    std::vector<uint8_t> image;
    switch (code) {
        case BOOL: {
            UA_Boolean v;
            // Not compared with the current bit: the image is always filled, and setRaw alone
            // decides whether anything changed.
            if ((valid = scalarOf(data, UA_TYPES_BOOLEAN, v))) image = {static_cast<uint8_t>(v ? 1 : 0)};
            break;
        }
        case BYTE: {
            UA_Byte v;
            if ((valid = scalarOf(data, UA_TYPES_BYTE, v)) && v != item.getByte()) image = {v};
            break;
        }
        case WORD: {
            UA_UInt16 v;
            if ((valid = scalarOf(data, UA_TYPES_UINT16, v)) && v != item.getWord()) image = littleEndian(v);
            break;
        }
        case DWORD:
        case UINT32: {
            UA_UInt32 v;
            if ((valid = scalarOf(data, UA_TYPES_UINT32, v)) && v != item.getDWord()) image = littleEndian(v);
            break;
        }
        case INT: {
            UA_Int16 v;
            if ((valid = scalarOf(data, UA_TYPES_INT16, v)) && v != item.getInt()) image = littleEndian(v);
            break;
        }
        case INT32: {
            UA_Int32 v;
            if ((valid = scalarOf(data, UA_TYPES_INT32, v)) && v != item.getInt32()) image = littleEndian(v);
            break;
        }
        case STRING: {
            // Checked by hand, as scalarOf copies only the fixed-size structure and not the
            // characters behind it.
            if (data->hasValue && UA_Variant_isScalar(&data->value) &&
                data->value.type == &UA_TYPES[UA_TYPES_STRING]) {
                valid = true;
                const auto* s = static_cast<const UA_String*>(data->value.data);
                // The characters alone, without length or terminator. A string of length zero
                // gives an empty image, which the test on image.empty() below treats apart.
                image.assign(s->data, s->data + s->length);
            }
            break;
        }
        case DOUBLE: {
            UA_Double v;
            if ((valid = scalarOf(data, UA_TYPES_DOUBLE, v)) && v != item.getDouble()) image = littleEndian(v);
            break;
        }
        case DATE_TIME_UTC: {
            UA_DateTime v;
            if ((valid = scalarOf(data, UA_TYPES_DATETIME, v)) && v != item.getDateTimeUtc())
                image = littleEndian(v);
            break;
        }
        default:
            // The item's type has no OPC UA form: it cannot hold any value.
            return UA_STATUSCODE_BADTYPEMISMATCH;
    }
    if (!valid) return UA_STATUSCODE_BADTYPEMISMATCH;

    // An empty image normally means that the value is unchanged. For code 11 it is stored as well.
    if (!image.empty() || code == 11) {
        // setRaw has to come first, as the device gets the block with its new content. A write
        // that changes nothing is not passed on.
        if (item.setRaw(image) && ctx->block) ctx->block->submitToDevice();
    }
    if (logEnabled(logDEBUG))
        logLine(logDEBUG, "OPCUA Server Write value: " + item.toString());
    return UA_STATUSCODE_GOOD;
}

// ---------------------------------------------------------------- nodes

void addTypeNodes(UA_Server* server) {
    // Publishes the alarm record type and a variable type based on it. serverThread calls this
    // before the server starts to listen, so a client never meets an alarm list whose type is
    // unknown.
    UA_DataTypeAttributes dtAttr = UA_DataTypeAttributes_default;
    dtAttr.displayName = text("Alarms Type");
    UA_Server_addDataTypeNode(server, g_alarmType.typeId, UA_NODEID_NUMERIC(0, UA_NS0ID_STRUCTURE),
                              UA_NODEID_NUMERIC(0, UA_NS0ID_HASSUBTYPE), UA_QUALIFIEDNAME(1, const_cast<char*>("alarm")),
                              dtAttr, nullptr, nullptr);

    UA_VariableTypeAttributes vtAttr = UA_VariableTypeAttributes_default;
    vtAttr.displayName = text("Alarm variable type");
    vtAttr.description = text("Alarm.variable.type");
    vtAttr.dataType = g_alarmType.typeId;
    vtAttr.valueRank = UA_VALUERANK_SCALAR;
    // Lives on the stack and is only borrowed by the variant. The library copies the attributes
    // when it adds the node, so nothing is cleared here.
    UaAlarmType zero{0, 0, 0, UA_STRING_NULL};
    UA_Variant_setScalar(&vtAttr.value, &zero, &g_alarmType);
    UA_Server_addVariableTypeNode(server, UA_NODEID_NUMERIC(1, OPCUAServerDevice::ALARM_VARIABLE_TYPE_ID),
                                  UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE),
                                  UA_NODEID_NUMERIC(0, UA_NS0ID_HASSUBTYPE),
                                  UA_QUALIFIEDNAME(1, const_cast<char*>("alarm.VT")),
                                  UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), vtAttr, nullptr,
                                  nullptr);
}

// Records as a freshly allocated array of Alarm.Type (owned by the variant).
void recordsToVariant(const std::vector<AlarmRecord>& records, UA_Variant& out) {
    // The sentinel marks an array of length zero. A null pointer would make it an empty variant,
    // and clients would see no value instead of an empty list.
    if (records.empty()) {
        UA_Variant_setArray(&out, UA_EMPTY_ARRAY_SENTINEL, 0, &g_alarmType);
        return;
    }
    auto* array = static_cast<UaAlarmType*>(UA_Array_new(records.size(), &g_alarmType));
    for (size_t i = 0; i < records.size(); ++i) {
        array[i].code = records[i].code;
        array[i].type = records[i].type;
        array[i].priority = records[i].priority;
        UA_String s{records[i].description.size(),
                    reinterpret_cast<UA_Byte*>(const_cast<char*>(records[i].description.data()))};
        // Copied into memory of the array's own, because clearing the variant frees every
        // description through g_alarmType. The source strings belong to the caller's records.
        UA_String_copy(&s, &array[i].description);
    }
    UA_Variant_setArray(&out, array, records.size(), &g_alarmType);
}

// Is anything listening on the port already? open62541 opens its sockets with
// SO_REUSEPORT, which would let a second server share a port silently; a plain
// bind with SO_REUSEADDR tells a live listener from connections still in
// TIME_WAIT after our own restart.
std::string portTaken(const std::string& host, uint16_t port) {
    // Returns the reason when the port is in use, otherwise an empty string, also when the test
    // could not be made.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Without a socket there is no verdict; the library's own start will show whether the port can
    // be used.
    if (fd < 0) return {};
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // A name that does not resolve leaves the address at INADDR_ANY, so the port is then tested on
    // all interfaces.
    if (!host.empty()) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* res = nullptr;
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res) {
            addr.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
            ::freeaddrinfo(res);
        }
    }
    std::string reason;
    // Only an address in use counts as taken. Other failures of bind are left for the library's
    // start to report with its own status.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE)
        reason = std::strerror(EADDRINUSE);
    ::close(fd);
    return reason;
}

// To be called after UA_Server_delete, since the nodes hold raw pointers into contexts until then.
void clearRegistries() {
    auto& s = state();
    std::lock_guard lock(s.registryMutex);
    // Entries stay (sources hold references to their lists); only the nodes
    // of the ended run are forgotten.
    for (auto& [key, entry] : s.alarms) {
        UA_NodeId_clear(&entry.node);
        entry.node = UA_NODEID_NULL;
    }
    s.kinds.clear();
    s.contexts.clear();
}

// Body of the server thread. Reports through started whether the server
// listens; after a failure the thread has released everything itself.
void serverThread(std::promise<std::string> started) {
    // The promise is fulfilled exactly once on each path: at once if no server could be created,
    // when the server listens, or at the very end after a failed start. connect waits for it, so a
    // path that left it unset would end in an exception there.
    auto& s = state();
    const uint16_t port = OPCUAServerDevice::listenPort();
    const std::string host = OPCUAServerDevice::listenHost();

    UA_ServerConfig config;
    // setMinimal looks at what the config already holds, so it starts from zeros, and the logger
    // goes in before it to be kept.
    std::memset(&config, 0, sizeof config);
    config.logging = &g_libraryLogger;
    UA_ServerConfig_setMinimal(&config, port, nullptr);
    // Items of types without an OPC UA form have no value to show.
    config.allowEmptyVariables = UA_RULEHANDLING_ACCEPT;
    // A client's message is bounded like every other input of the gateway.
    config.tcpMaxMsgSize = 16u * 1024u * 1024u;
    if (!host.empty()) {
        // The default list makes the server listen on all interfaces. It is freed first, then
        // replaced by a single URL with the configured host.
        UA_Array_delete(config.serverUrls, config.serverUrlsSize, &UA_TYPES[UA_TYPES_STRING]);
        std::string url = "opc.tcp://" + host + ":" + std::to_string(port);
        config.serverUrls = UA_String_new();
        *config.serverUrls = UA_String_fromChars(url.c_str());
        config.serverUrlsSize = 1;
    }
    // The alarm record type goes in front of any custom types already set.
    auto types = std::make_unique<UA_DataTypeArray>(UA_DataTypeArray{config.customDataTypes, 1, &g_alarmType, false});
    // The config only borrows this list; the false in it tells the library not to free it. types
    // therefore has to live until after UA_Server_delete, which it does as a local of this
    // function.
    config.customDataTypes = types.get();

    UA_Server* server = UA_Server_newWithConfig(&config);
    if (!server) {
        // Nothing has been published yet, so returning is enough; connect joins the thread.
        started.set_value("the server could not be created");
        return;
    }
    {
        // Published before the start, so withHandle calls that do not ask for the running flag can
        // add nodes from here on.
        std::unique_lock lock(s.handleMutex);
        s.server = server;
    }
    addTypeNodes(server);

    // Must come before run_startup: once the library has opened its own socket, the test would
    // find the server itself.
    std::string failure = portTaken(host, port);
    if (failure.empty()) {
        UA_StatusCode rc = UA_Server_run_startup(server);
        if (rc != UA_STATUSCODE_GOOD) failure = UA_StatusCode_name(rc);
    } else {
        // Reads like "port 5000: Address already in use" and ends up in the message that connect
        // logs.
        failure = "port " + std::to_string(port) + ": " + failure;
    }

    if (failure.empty()) {
        // Logged once the server listens: a start that fails (and is retried
        // every few seconds) reports its ERROR instead of claiming a start.
        logLine(logINFO, "OPCUA Server initialized");
        // Releases connect, which goes on to add nodes while this thread enters its loop.
        started.set_value({});
        s.initialising = false;
        while (s.running.load()) UA_Server_run_iterate(server, true);
        // Reached when stopServer has cleared running and the current iteration has returned. The
        // handle is still published at this point, so calls in progress finish normally.
        UA_Server_run_shutdown(server);
    } else {
        s.initialising = false;
    }

    {
        // The exclusive lock waits for every withHandle call in progress, and later ones find a
        // null pointer. Deleting the server before this could free it under a caller.
        std::unique_lock lock(s.handleMutex);
        s.server = nullptr;
    }
    // Before clearRegistries, because nodes refer to the contexts freed there.
    UA_Server_delete(server);
    clearRegistries();
    // Reported last, after everything was released, so that connect can join at once and a later
    // attempt finds no remains of this one.
    if (!failure.empty()) started.set_value(failure);
}

}  // namespace

// ==================================================================== device

OPCUAServerDevice::OPCUAServerDevice(const std::string& id, const ConnectionParams& params)
    : IDeviceTCP(id, params) {
    IDeviceOPCUA::setServerProvider(&OPCUAServerDevice::getServer);
}

OPCUAServerDevice::~OPCUAServerDevice() { stopServer(true); }

// Returns 0 once the server runs and the nodes are in place, -1 when the start failed or is still
// paused. Safe to repeat is not implied by the result alone: a device already connected returns at
// once without adding nodes.
int16_t OPCUAServerDevice::connect() {
    auto& s = state();
    // Held to the end, also while nodes are added, so a disconnect from another thread waits until
    // this connection is complete.
    std::lock_guard device(connectMutex_);
    {
        std::lock_guard lock(s.lifecycleMutex);
        if (isConnected()) return 0;

        const auto now = std::chrono::steady_clock::now();
        // The pause applies only after a failure. With an interval of 5000 ms and an attempt at
        // second 0, a call at second 3 returns -1 and one at second 5 tries again.
        if (startFailed_ && now - lastAttempt_ < std::chrono::milliseconds(s.retryIntervalMs.load()))
            return -1;
        lastAttempt_ = now;

        bool serverExists;
        {
            std::shared_lock handle(s.handleMutex);
            // A server started by another device is used as it is. owner then stays with that
            // device, so destroying this one does not stop the server.
            serverExists = s.server != nullptr && s.running.load();
        }
        if (!serverExists) {
            // Needed before a new thread is assigned: assigning to a std::thread that is still
            // joinable ends the process.
            if (s.thread.joinable()) s.thread.join();  // a run that ended on its own
            s.initialising = true;
            // Set before the thread starts, otherwise its loop would see the old false and end at
            // once.
            s.running = true;
            std::promise<std::string> started;
            auto result = started.get_future();
            s.thread = std::thread(serverThread, std::move(started));
            s.owner = this;
            // Waits until the server listens or has failed. lifecycleMutex is held meanwhile, so
            // no stop can come in between; the server thread itself never takes that mutex.
            std::string failure = result.get();
            if (!failure.empty()) {
                // The thread has already cleaned up. Joining it here leaves nothing joinable, so
                // stopServer knows that no server is there.
                s.thread.join();
                s.running = false;
                const std::string why = "OPCUA Server could not start (" + failure + ")";
                // Only the first failure in a row is an ERROR and sets the last error; the
                // repeated attempts go to DEBUG. A successful start resets the flag and with it
                // the reporting.
                if (!startFailed_) {
                    logLine(logERROR, why);
                    setLastError(why);
                    startFailed_ = true;
                    setConnected(false);
                } else {
                    logLine(logDEBUG, why);
                }
                return -1;
            }
        }
        startFailed_ = false;
    }

    // Every part adds its nodes again on each start, in this order.
    if (auto alarms = std::dynamic_pointer_cast<AlarmsDevice>(DeviceManager::getInstance()->getDevice("003")))
        alarms->addOPCUANodes();
    MaintenanceManager::getInstance()->addOPCUANodes();
    DeviceManager::getInstance()->initOPCUANodes();
    auto memory = DataManager::getInstance();
    // The device's own blocks; addBlockNodes skips those already published.
    for (const auto& block : memory->getDataBlocksByDevice(getId())) addBlockNodes(block);
    // The production side adds the machine-state variables when it starts; a server
    // that starts later (a retried start) adds them here with their current values.
    if (ConfigManager::getInstance()->isProductionActive()) {
        if (auto system = memory->getSystemDataBlock()) {
            memory->addMachineStateNodes();
            // The nodes were created with initial values only. writeItemValue brings them up to
            // date and ignores a name for which the block has no item.
            for (const char* name : {"CADENCE", "IN_CYCLE", "IN_IDLE", "IN_EMERGENCY"})
                writeItemValue(system->getData(name));
        }
    }

    // Set last, so that a connected device has been through all the node calls above.
    setConnected(true);
    return 0;
}

// Ends the server thread; false when no server was running. A device being
// destroyed stops only a server it started itself (a replaced device may go
// after its successor has started the next server).
bool OPCUAServerDevice::stopServer(bool onlyOwn) {
    auto& s = state();
    std::lock_guard lock(s.lifecycleMutex);
    if (!s.thread.joinable()) return false;
    if (onlyOwn && s.owner != this) return false;
    // The loop notices this when its current iteration returns, and the join waits for that.
    // Holding lifecycleMutex during the join keeps connect from starting a new server before the
    // old one is gone.
    s.running = false;
    s.thread.join();
    return true;
}

// Stops the server whichever device started it. published_ is emptied because the nodes went with
// the server; without that, the next connect would skip every block.
void OPCUAServerDevice::disconnect() {
    std::lock_guard device(connectMutex_);
    if (!stopServer(false)) return;
    if (isConnected()) setConnected(false);
    std::lock_guard lock(publishedMutex_);
    published_.clear();
}

void OPCUAServerDevice::tick() {
    if (isConnected()) {
        IDeviceTCP::tick();
    } else if (startFailed_) {
        // A server that could not listen is retried even when no block of
        // this device brings the read pass here.
        connect();
    }
}

// Moves no data, as clients read the items directly through onReadValue. The call serves to get
// the server started when it is not.
int OPCUAServerDevice::readRegisters(std::shared_ptr<DataBlock>) {
    if (!isConnected() && connect() == -1) return -1;
    return 0;
}

// Nothing to send: a changed item is seen by the next client read.
int OPCUAServerDevice::writeRegisters(std::shared_ptr<DataBlock>) { return 0; }

int OPCUAServerDevice::getDataTypeSize(int type) const {
    if (type == 3 || type == 8 || type == 10) return 2;
    if (type == 5 || type == 6 || type == 7 || type > 12) return 0;
    return 1;
}

int OPCUAServerDevice::getAddressMode() const { return 2; }
int OPCUAServerDevice::getDeviceCategory() const { return 2; }

size_t OPCUAServerDevice::publishedBlockCount() const {
    std::lock_guard lock(publishedMutex_);
    return published_.size();
}

// Adds one variable per item, once per block id until the next disconnect. A block without items
// is not recorded, so a later call looks at it again.
void OPCUAServerDevice::addBlockNodes(const std::shared_ptr<DataBlock>& block) {
    if (!block) return;
    const std::string key = block->getId();
    {
        std::lock_guard lock(publishedMutex_);
        if (published_.count(key)) return;
    }
    const bool writable = block->isWritable();
    bool any = false;
    const int count = block->getDataCount();
    for (int i = 0; i < count; ++i) {
        auto item = block->getDataAt(i);
        if (!item) continue;
        any = true;
        const int code = static_cast<int>(item->getType());
        const std::string name = item->getName();
        const std::string description = item->getDescription();

        // Created before the node, which needs its address. If adding fails, the context is freed
        // at the end of this pass.
        auto ctx = std::make_unique<ItemContext>(ItemContext{block, item});
        UA_VariableAttributes attr = UA_VariableAttributes_default;
        attr.displayName = text(description);
        attr.description = text(description);
        attr.dataType = UA_TYPES[uaTypeIndex(code)].typeId;
        // Fixed when the node is added: a block that becomes writable later keeps read-only
        // variables until the server starts again.
        attr.accessLevel = writable ? (UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE) : UA_ACCESSLEVELMASK_READ;
        attr.userAccessLevel = attr.accessLevel;
        UA_DataSource source{onReadValue, onWriteValue};
        // Stays in place when no server exists and the function below does not run, so that case
        // is logged like any other failure.
        UA_StatusCode rc = UA_STATUSCODE_BADSERVERHALTED;
        withHandle(false, [&](UA_Server* server) {
            // The item name alone is the node id in namespace 1. When two blocks have an item of
            // the same name, the first keeps the node and the second gets the warning below.
            rc = UA_Server_addDataSourceVariableNode(
                server, stringNode(1, name), objectsFolder(), UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                qualified(1, name), UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attr, source,
                ctx.get(), nullptr);
        });
        if (rc == UA_STATUSCODE_GOOD) {
            std::lock_guard lock(state().registryMutex);
            // Hands the context over for the rest of the run; clearRegistries frees it once the
            // server is deleted.
            state().contexts.push_back(std::move(ctx));
        } else {
            logLine(logWARNING, "OPCUA Server: no variable for item '" + name + "' of block " + key +
                                           ": " + UA_StatusCode_name(rc));
        }
    }
    if (any) {
        std::lock_guard lock(publishedMutex_);
        // Recorded even if some items got no node, so their warnings are not repeated by later
        // calls in the same run.
        published_[key] = block;
    }
}

// ==================================================================== static

UA_Server* OPCUAServerDevice::getServer() {
    std::shared_lock lock(state().handleMutex);
    return state().server;
}

// The flag starts as true and tells nothing about the handle; withHandle tests the two separately
// for that reason.
bool OPCUAServerDevice::isRunning() { return state().running.load(); }

// Holds the handle for the whole of fn, unlike getServer, whose lock ends with its return.
bool OPCUAServerDevice::withServer(const std::function<void(UA_Server*)>& fn) {
    return withHandle(false, fn);
}

int OPCUAServerDevice::uaTypeIndex(int code) {
    switch (code) {
        case BOOL: return UA_TYPES_BOOLEAN;
        case WORD: return UA_TYPES_UINT16;
        case DWORD:
        case UINT32: return UA_TYPES_UINT32;
        case INT: return UA_TYPES_INT16;
        case INT32: return UA_TYPES_INT32;
        case STRING: return UA_TYPES_STRING;
        case DOUBLE: return UA_TYPES_DOUBLE;
        case DATE_TIME_UTC: return UA_TYPES_DATETIME;
        // Besides BYTE itself, this catches the types without an OPC UA form: a node needs some
        // declared type, although itemToVariant never gives them a value.
        default: return UA_TYPES_BYTE;
    }
}

const UA_DataType* OPCUAServerDevice::alarmDataType() { return &g_alarmType; }

uint16_t OPCUAServerDevice::listenPort() {
    if (const char* env = std::getenv("VEXO_OPCUA_PORT")) {
        char* end = nullptr;
        long v = std::strtol(env, &end, 10);
        // The whole text must be a number from 1 to 65535. "4850" is taken, while "4850x", "0",
        // "70000" and an empty text fall back to the default.
        if (end != env && *end == '\0' && v > 0 && v < 65536) return static_cast<uint16_t>(v);
    }
    return DEFAULT_PORT;
}

std::string OPCUAServerDevice::listenHost() {
    const char* env = std::getenv("VEXO_OPCUA_HOST");
    // Empty means all interfaces. Like the port, it is read anew at each start of the server.
    return env ? env : "";
}

void OPCUAServerDevice::setRetryInterval(std::chrono::milliseconds interval) {
    state().retryIntervalMs = interval.count();
}

// Creates a numbered object under the Objects folder, for instance "P0" and then "P1" for prefix
// "P" and the same kind. The returned id owns its string, so the caller has to clear it; without a
// server it is null.
UA_NodeId OPCUAServerDevice::registerNode(const std::string& kind, const std::string& prefix,
                                          const std::string& description) {
    auto& s = state();
    std::string name;
    UA_UInt16 ns = 1;
    const bool exists = withHandle(false, [&](UA_Server* server) {
        uint32_t n;
        uint16_t counter;
        {
            std::lock_guard lock(s.registryMutex);
            // Taken together under one lock, so two threads cannot get the same number. Without a
            // server neither counter moves.
            n = s.kinds[kind]++;
            counter = ++s.namespaceCounter;
        }
        // The first registration stays in namespace 1. Each later one gets a namespace named after
        // the counter, so the second one overall goes into "2", whatever its kind.
        if (counter >= 2) ns = UA_Server_addNamespace(server, std::to_string(counter).c_str());
        name = prefix + std::to_string(n);
    });
    if (!exists) return UA_NODEID_NULL;
    return addObjectNode(ns, UA_NODEID_NULL, name, name, description);
}

UA_NodeId OPCUAServerDevice::addObjectNode(UA_UInt16 ns, const UA_NodeId& parent, const std::string& id,
                                           const std::string& display, const std::string& description) {
    UA_NodeId result = UA_NODEID_NULL;
    withHandle(false, [&](UA_Server* server) {
        UA_ObjectAttributes attr = UA_ObjectAttributes_default;
        attr.displayName = text(display);
        attr.description = text(description);
        // A null parent stands for the Objects folder.
        const UA_NodeId& from = UA_NodeId_isNull(&parent) ? objectsFolder() : parent;
        UA_Server_addObjectNode(server, stringNode(ns, id), from, UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                qualified(ns, id), UA_NODEID_NUMERIC(0, UA_NS0ID_BASEOBJECTTYPE), attr, nullptr,
                                nullptr);
        const UA_NodeId requested = stringNode(ns, id);
        // requested only points into id, which belongs to the caller; the copy gives the result a
        // string of its own. It is the id asked for, not a report on whether the node was added.
        UA_NodeId_copy(&requested, &result);
    });
    return result;
}

void OPCUAServerDevice::addVariableNode(int typeCode, const std::string& description, const std::string& display,
                                        const std::string& id, const UA_NodeId& parent) {
    // The variable goes into the namespace of its parent, so callers that know the parent's id
    // need not pass the number along.
    addVariableNodeNs(parent.namespaceIndex, typeCode, description, display, id, parent);
}

void OPCUAServerDevice::addVariableNodeNs(UA_UInt16 ns, int typeCode, const std::string& description,
                                          const std::string& display, const std::string& id,
                                          const UA_NodeId& parent) {
    withHandle(false, [&](UA_Server* server) {
        UA_VariableAttributes attr = UA_VariableAttributes_default;
        attr.displayName = text(display);
        attr.description = text(description);
        attr.dataType = UA_TYPES[uaTypeIndex(typeCode)].typeId;
        // Read-only for clients. The values come from the write functions further down, which act
        // inside the server and are not bound by this.
        attr.accessLevel = UA_ACCESSLEVELMASK_READ;
        attr.userAccessLevel = UA_ACCESSLEVELMASK_READ;
        UA_Variant initial;
        UA_Variant_init(&initial);
        setInitialValue(attr, typeCode, initial);
        const UA_NodeId& from = UA_NodeId_isNull(&parent) ? objectsFolder() : parent;
        UA_Server_addVariableNode(server, stringNode(ns, id), from, UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                  qualified(ns, id), UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attr,
                                  nullptr, nullptr);
        // Frees the value that attr.value shares. This has to wait until the node is added, when
        // the library has made its copy.
        UA_Variant_clear(&initial);
    });
}

void OPCUAServerDevice::addAlarmsListVariable(const std::string& key, const UA_NodeId& parent) {
    auto& s = state();
    withHandle(false, [&](UA_Server* server) {
        std::vector<AlarmRecord> records;
        {
            std::lock_guard lock(s.registryMutex);
            // Copied under the lock, so that the library calls below run without it. The entry is
            // created here if the key is new, which lets a list be shown before its first alarm.
            records = s.alarms[key].records;
        }
        // Key "A" gives the node "AlarmsList.A", in the namespace of the parent.
        const std::string id = "AlarmsList." + key;
        const UA_NodeId node = stringNode(parent.namespaceIndex, id);
        UA_VariableAttributes attr = UA_VariableAttributes_default;
        attr.displayName = text("alarms");
        attr.description = text("Active alarms either on the idBLocks or the printer");
        attr.dataType = g_alarmType.typeId;
        attr.valueRank = UA_VALUERANK_ONE_DIMENSION;
        // The length at creation only; publishAlarmList replaces it with the fixed maximum.
        UA_UInt32 dims[1] = {static_cast<UA_UInt32>(records.size())};
        attr.arrayDimensions = dims;
        attr.arrayDimensionsSize = 1;
        attr.accessLevel = UA_ACCESSLEVELMASK_READ;
        attr.userAccessLevel = UA_ACCESSLEVELMASK_READ;
        UA_Variant value;
        UA_Variant_init(&value);
        recordsToVariant(records, value);
        attr.value = value;
        UA_Server_addVariableNode(server, node, parent, UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                  UA_QUALIFIEDNAME(1, const_cast<char*>("Alarms list")),
                                  UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attr, nullptr, nullptr);
        UA_Variant_clear(&value);
        std::lock_guard lock(s.registryMutex);
        auto& entry = s.alarms[key];
        // From here on publishAlarmList finds the node. A key added twice already has an id, which
        // is freed first because its string was allocated.
        UA_NodeId_clear(&entry.node);
        UA_NodeId_copy(&node, &entry.node);
    });
}

std::vector<AlarmRecord>& OPCUAServerDevice::getAlarmList(const std::string& key) {
    auto& s = state();
    std::lock_guard lock(s.registryMutex);
    return s.alarms[key].records;  // map nodes are stable; entries are never erased
}

std::vector<AlarmRecord> OPCUAServerDevice::copyAlarmList(const std::string& key) {
    auto& s = state();
    std::lock_guard lock(s.registryMutex);
    // Looked up with find, so asking for an unknown key leaves no entry behind, as getAlarmList
    // would.
    auto it = s.alarms.find(key);
    return it == s.alarms.end() ? std::vector<AlarmRecord>{} : it->second.records;
}

// One record per code: a second alarm with the same code is dropped, even if its priority or text
// differs. Clients see the change only after publishAlarmList.
void OPCUAServerDevice::addAlarm(const std::string& key, uint16_t code, uint8_t type, uint8_t priority,
                                 const std::string& description) {
    auto& s = state();
    std::lock_guard lock(s.registryMutex);
    auto& records = s.alarms[key].records;
    for (const auto& r : records)
        if (r.code == code) return;
    records.push_back(AlarmRecord{code, type, priority, description});
}

// Replaces the list as a whole and, unlike addAlarm, does not look for repeated codes.
void OPCUAServerDevice::setAlarmList(const std::string& key, std::vector<AlarmRecord> records) {
    auto& s = state();
    std::lock_guard lock(s.registryMutex);
    s.alarms[key].records = std::move(records);
}

void OPCUAServerDevice::publishAlarmList(const std::string& key) {
    auto& s = state();
    withHandle(true, [&](UA_Server* server) {
        UA_NodeId node;
        std::vector<AlarmRecord> records;
        bool report = false;
        size_t total = 0;
        {
            std::lock_guard lock(s.registryMutex);
            auto it = s.alarms.find(key);
            // Without a node there is nothing to write. The records are kept, and
            // addAlarmsListVariable starts from them later.
            if (it == s.alarms.end() || UA_NodeId_isNull(&it->second.node)) return;
            // The id and the records are copied so that the lock is free again during logging and
            // the library calls.
            UA_NodeId_copy(&it->second.node, &node);
            records = it->second.records;
            total = records.size();
            // Logged on crossing the limit, not on every publication: 51 records give a line, 60
            // after that do not, and once the list has fallen to 40, going above 50 logs again.
            report = total > MAX_ALARMS && !it->second.overflowReported;
            it->second.overflowReported = total > MAX_ALARMS;
        }
        // The node holds at most 50 records: show the first 50 rather than
        // keeping a list that is no longer true.
        if (records.size() > MAX_ALARMS) records.resize(MAX_ALARMS);
        if (report)
            logLine(logWARNING, "OPCUA Server: alarm list " + key + " holds " + std::to_string(total) +
                                    " alarms, the first " + std::to_string(MAX_ALARMS) + " are shown");
        UA_Variant dims;
        UA_UInt32 fifty = MAX_ALARMS;
        UA_Variant_setArray(&dims, &fifty, 1, &UA_TYPES[UA_TYPES_UINT32]);
        // Before the value, because the node may still carry the length from its creation: a limit
        // of 3 would not admit 5 records. dims borrows a local variable, so it is not cleared.
        UA_Server_writeArrayDimensions(server, node, dims);
        UA_Variant value;
        UA_Variant_init(&value);
        recordsToVariant(records, value);
        UA_Server_writeValue(server, node, value);
        // The server has its own copy by now; this frees the array and its descriptions.
        UA_Variant_clear(&value);
        UA_NodeId_clear(&node);
    });
}

// Does nothing while no server runs, and the value is not kept for a later start. The variant
// borrows the parameter, so there is nothing to clear.
void OPCUAServerDevice::writeUInt32Node(UA_UInt16 ns, const std::string& id, uint32_t value) {
    withHandle(true, [&](UA_Server* server) {
        UA_Variant v;
        UA_Variant_setScalar(&v, &value, &UA_TYPES[UA_TYPES_UINT32]);
        UA_Server_writeValue(server, stringNode(ns, id), v);
    });
}

void OPCUAServerDevice::writeStringNode(UA_UInt16 ns, const std::string& id, const std::string& value) {
    withHandle(true, [&](UA_Server* server) {
        // A view of the caller's string with its length; the server copies it during the write.
        UA_String s{value.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(value.data()))};
        UA_Variant v;
        UA_Variant_setScalar(&v, &s, &UA_TYPES[UA_TYPES_STRING]);
        UA_Server_writeValue(server, stringNode(ns, id), v);
    });
}

void OPCUAServerDevice::writeBooleanNode(UA_UInt16 ns, const std::string& id, bool value) {
    withHandle(true, [&](UA_Server* server) {
        // The variant refers to memory by its OPC UA type, so the bool is first put into a
        // variable of exactly that type.
        UA_Boolean b = value;
        UA_Variant v;
        UA_Variant_setScalar(&v, &b, &UA_TYPES[UA_TYPES_BOOLEAN]);
        UA_Server_writeValue(server, stringNode(ns, id), v);
    });
}

// Pushes an item's current value into the node of the same name in namespace 1. The conversion
// happens before the handle is taken, which keeps the lock short, and the variant is cleared
// whether or not a server was there.
void OPCUAServerDevice::writeItemValue(const std::shared_ptr<Data>& item) {
    if (!item) return;
    UA_Variant v;
    UA_Variant_init(&v);
    itemToVariant(*item, v);  // types without a form write an empty value
    const std::string name = item->getName();
    withHandle(true, [&](UA_Server* server) { UA_Server_writeValue(server, stringNode(1, name), v); });
    UA_Variant_clear(&v);
}

}  // namespace vexo
