#include "printers/LabelPrinter.h"

#include <open62541/server.h>

#include <map>

#include "core/Log.h"
#include "machines/OPCUAServerDevice.h"

namespace vexo {

namespace {

// The printers the OPC UA methods act on, by the token their method nodes carry. A
// method node may outlive its printer (a reload drops the device while the server
// still runs); its token then finds nothing and the call fails cleanly.
std::mutex g_targetsMutex;
std::map<uint64_t, std::weak_ptr<LabelPrinter>> g_targets;
uint64_t g_nextToken = 1;

std::shared_ptr<LabelPrinter> methodTarget(void* context) {
    std::lock_guard lock(g_targetsMutex);
    auto it = g_targets.find(reinterpret_cast<uintptr_t>(context));
    return it == g_targets.end() ? nullptr : it->second.lock();
}

constexpr UA_UInt32 RESULT_OK = 0;
constexpr UA_UInt32 RESULT_NOK = 1;

void setResult(size_t outputSize, UA_Variant* output, UA_UInt32 value) {
    if (outputSize < 1) return;
    UA_Variant_clear(&output[0]);
    UA_Variant_setScalarCopy(&output[0], &value, &UA_TYPES[UA_TYPES_UINT32]);
}

// Runs the action of a method call: "Result" 0 when the printer took the bytes, 1
// when it could not (no printer behind the node, not connected, simulated, send failed).
template <class Action>
UA_StatusCode callPrinter(void* context, size_t outputSize, UA_Variant* output, Action&& action) {
    setResult(outputSize, output, RESULT_NOK);
    auto printer = methodTarget(context);
    if (!printer) return UA_STATUSCODE_BADINTERNALERROR;
    setResult(outputSize, output, action(*printer) ? RESULT_OK : RESULT_NOK);
    return UA_STATUSCODE_GOOD;
}

UA_StatusCode onSendLabel(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* context, const UA_NodeId*,
                          void*, size_t inputSize, const UA_Variant* input, size_t outputSize, UA_Variant* output) {
    return callPrinter(context, outputSize, output, [&](LabelPrinter& printer) {
        std::string text;
        if (inputSize >= 1 && UA_Variant_hasScalarType(&input[0], &UA_TYPES[UA_TYPES_STRING])) {
            const auto* s = static_cast<const UA_String*>(input[0].data);
            if (s->length > 0) text.assign(reinterpret_cast<const char*>(s->data), s->length);
        }
        return printer.sendLabel(text);
    });
}

UA_StatusCode onStartStop(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* context, const UA_NodeId*,
                          void*, size_t inputSize, const UA_Variant* input, size_t outputSize, UA_Variant* output) {
    return callPrinter(context, outputSize, output, [&](LabelPrinter& printer) {
        bool run = inputSize >= 1 && UA_Variant_hasScalarType(&input[0], &UA_TYPES[UA_TYPES_BOOLEAN]) &&
                   *static_cast<const UA_Boolean*>(input[0].data);
        return run ? printer.start() : printer.stop();
    });
}

UA_StatusCode onResetBuffer(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* context, const UA_NodeId*,
                            void*, size_t, const UA_Variant*, size_t outputSize, UA_Variant* output) {
    return callPrinter(context, outputSize, output, [](LabelPrinter& printer) { return printer.resetBuffer(); });
}

UA_LocalizedText localized(const char* s) {
    return UA_LOCALIZEDTEXT(const_cast<char*>("en-US"), const_cast<char*>(s));
}

UA_Argument argument(const char* name, UA_UInt32 typeId, const char* description) {
    UA_Argument a;
    UA_Argument_init(&a);
    a.name = UA_STRING(const_cast<char*>(name));
    a.dataType = UA_NODEID_NUMERIC(0, typeId);
    a.valueRank = UA_VALUERANK_SCALAR;
    a.description = localized(description);
    return a;
}

struct MethodSpec {
    const char* name;
    const char* description;
    UA_MethodCallback callback;
    bool hasInput;
    UA_Argument input;
    UA_Argument output;
};

}  // namespace

LabelPrinter::LabelPrinter(std::string label, Registration registration, std::string ip, int port,
                           asio::io_context& io, bool simulated)
    : TcpPeripheral(std::move(label), std::move(ip), port, io, simulated), registration_(registration) {}

LabelPrinter::~LabelPrinter() {
    if (methodToken_ != 0) {
        std::lock_guard lock(g_targetsMutex);
        g_targets.erase(methodToken_);
    }
    UA_NodeId_clear(&objectNodeId_);
}

// ---------------------------------------------------------------- requests

bool LabelPrinter::requestStatus() { return send(statusRequestCommand(), true); }

bool LabelPrinter::sendCommand(const std::string& bytes) { return sendAndWait(bytes); }

bool LabelPrinter::resetBuffer() { return sendCommand(cancelCommand()); }
bool LabelPrinter::start() { return sendCommand(startCommand()); }
bool LabelPrinter::stop() { return sendCommand(stopCommand()); }

bool LabelPrinter::sendLabel(const std::string& label) {
    if (label.empty()) return sendEmptyLabel();
    return sendCommand(label);
}

// ---------------------------------------------------------------- status

void LabelPrinter::setStatusWord(uint32_t word) {
    std::lock_guard lock(statusMutex_);
    statusWord_ = word;
}

uint32_t LabelPrinter::getStatusWord() const {
    std::lock_guard lock(statusMutex_);
    return statusWord_;
}

int LabelPrinter::getBufferQuantity() const {
    std::lock_guard lock(statusMutex_);
    return bufferQuantity_;
}

bool LabelPrinter::isReady() const {
    std::lock_guard lock(statusMutex_);
    return readyFlag_;
}

bool LabelPrinter::takeStatusChanged() {
    std::lock_guard lock(statusMutex_);
    bool changed = statusChanged_;
    statusChanged_ = false;
    return changed;
}

std::string LabelPrinter::getObjectIdText() const {
    std::lock_guard lock(statusMutex_);
    return objectIdText_;
}

UA_UInt16 LabelPrinter::getNamespaceIndex() const {
    std::lock_guard lock(statusMutex_);
    return namespaceIndex_;
}

bool LabelPrinter::isEmbedded() const {
    std::lock_guard lock(statusMutex_);
    return embedded_;
}

void LabelPrinter::logParsingError(const std::string& reason) const {
    logError(getLabel() + " Parsing error " + reason);
}

void LabelPrinter::applyStatus(uint32_t word, int quantity) {
    UA_UInt16 ns;
    bool changed;
    bool embedded;
    {
        std::lock_guard lock(statusMutex_);
        bufferQuantity_ = quantity;
        ns = namespaceIndex_;
        statusWord_ = word;
        // The first reply of a connection is always taken: the printer may have
        // changed while it was away, and "ready" waits for it.
        changed = !statusKnown_ || word != lastStatusWord_;
        if (changed) {
            lastStatusWord_ = word;
            statusKnown_ = true;
            if (embedded_) statusChanged_ = true;
        }
        embedded = embedded_;
    }
    OPCUAServerDevice::writeUInt32Node(ns, "printer_buffer_qty", static_cast<uint32_t>(quantity));
    if (changed && !embedded) publishStatus();
}

void LabelPrinter::publishStatus() {
    uint32_t word;
    std::string key;
    bool embedded;
    {
        std::lock_guard lock(statusMutex_);
        word = statusWord_;
        key = objectIdText_;
        embedded = embedded_;
    }
    std::vector<AlarmRecord> records;
    for (const AlarmBit& a : alarmTable()) {
        if (!(word & (1u << a.bit))) continue;
        if (embedded) {
            // The marking unit shares this list: it empties and publishes it itself.
            OPCUAServerDevice::addAlarm(key, a.code, a.severity, 0, a.text);
        } else {
            bool known = false;
            for (const auto& r : records) known = known || r.code == a.code;
            if (!known) records.push_back(AlarmRecord{a.code, a.severity, 0, a.text});
        }
    }
    if (embedded) return;
    const bool ready = records.empty();
    OPCUAServerDevice::setAlarmList(key, std::move(records));
    OPCUAServerDevice::publishAlarmList(key);
    {
        std::lock_guard lock(statusMutex_);
        readyFlag_ = ready;
    }
    publishConnectionStatus();
}

void LabelPrinter::publishConnectionStatus() {
    UA_UInt16 ns;
    bool embedded;
    bool ready;
    {
        std::lock_guard lock(statusMutex_);
        ns = namespaceIndex_;
        embedded = embedded_;
        ready = readyFlag_;
    }
    OPCUAServerDevice::writeBooleanNode(ns, "printer_conn_status", getState() == CONNECTED);
    if (!embedded) OPCUAServerDevice::writeBooleanNode(ns, "ready", ready);
}

void LabelPrinter::onConnecting() { OPCUAServerDevice::writeStringNode(getNamespaceIndex(), "printer_ip", getIp()); }

void LabelPrinter::onConnected() {
    {
        std::lock_guard lock(statusMutex_);
        // Not ready until the first status reply of this connection says so.
        readyFlag_ = false;
        statusKnown_ = false;
    }
    publishConnectionStatus();
}

void LabelPrinter::onDisconnected() {
    {
        std::lock_guard lock(statusMutex_);
        readyFlag_ = false;
    }
    publishConnectionStatus();
}

// ---------------------------------------------------------------- OPC UA

void LabelPrinter::addOPCUANodes(const UA_NodeId* parent, const UA_NodeId* statusFolder,
                                 const UA_NodeId* connectionFolder) {
    if (!OPCUAServerDevice::getServer()) return;

    UA_NodeId object = UA_NODEID_NULL;
    if (parent) {
        UA_NodeId_copy(parent, &object);
    } else {
        object = OPCUAServerDevice::registerNode(registration_.key, registration_.prefix, registration_.description);
    }
    const UA_UInt16 ns = object.namespaceIndex;
    std::string idText;
    if (object.identifierType == UA_NODEIDTYPE_STRING)
        idText.assign(reinterpret_cast<const char*>(object.identifier.string.data), object.identifier.string.length);
    {
        std::lock_guard lock(statusMutex_);
        UA_NodeId_clear(&objectNodeId_);
        UA_NodeId_copy(&object, &objectNodeId_);
        objectIdText_ = idText;
        namespaceIndex_ = ns;
        if (parent) embedded_ = true;
    }

    UA_NodeId status = UA_NODEID_NULL;
    if (statusFolder) {
        UA_NodeId_copy(statusFolder, &status);
    } else {
        status = OPCUAServerDevice::addObjectNode(ns, object, "system_status", "system_status", "System general status");
        OPCUAServerDevice::addAlarmsListVariable(idText, status);
        OPCUAServerDevice::addVariableNode(0, "System ready to Print", "ready", "ready", status);
    }
    UA_NodeId connection = UA_NODEID_NULL;
    if (connectionFolder) {
        UA_NodeId_copy(connectionFolder, &connection);
    } else {
        connection = OPCUAServerDevice::addObjectNode(ns, object, "connection_status", "connection_status",
                                                      "Connection status between tarvex and attached devices");
    }
    UA_NodeId printer = OPCUAServerDevice::addObjectNode(ns, connection, "printer", "printer", "");
    OPCUAServerDevice::addVariableNode(7, "Number of items on the printer buffer", "printer_buffer_qty",
                                       "printer_buffer_qty", status);
    OPCUAServerDevice::addVariableNode(11, "Printer IP address", "printer_ip", "printer_ip", printer);
    OPCUAServerDevice::addVariableNode(0, "Printer connection status (True=established)", "printer_conn_status",
                                       "printer_conn_status", printer);
    UA_NodeId_clear(&printer);
    UA_NodeId_clear(&connection);
    UA_NodeId_clear(&status);
    UA_NodeId_clear(&object);

    // A server that starts (or starts again) while the printer is up shows the
    // printer's present state instead of the initial values.
    if (getState() != DISCONNECTED && !isSimulated()) {
        OPCUAServerDevice::writeStringNode(ns, "printer_ip", getIp());
        OPCUAServerDevice::writeUInt32Node(ns, "printer_buffer_qty", static_cast<uint32_t>(getBufferQuantity()));
        if (!parent) OPCUAServerDevice::publishAlarmList(idText);
        publishConnectionStatus();
    }
}

void LabelPrinter::addOPCUAMethods() {
    UA_NodeId object;
    UA_UInt16 ns;
    uint64_t token;
    {
        std::lock_guard lock(statusMutex_);
        if (embedded_ || UA_NodeId_isNull(&objectNodeId_)) return;
        UA_NodeId_copy(&objectNodeId_, &object);
        ns = namespaceIndex_;
        token = methodToken_;
    }
    if (token == 0) {
        auto self = std::static_pointer_cast<LabelPrinter>(shared_from_this());
        std::lock_guard lock(g_targetsMutex);
        token = g_nextToken++;
        g_targets[token] = self;
        std::lock_guard status(statusMutex_);
        methodToken_ = token;
    }

    const MethodSpec methods[] = {
        {"send_label", "send_label", onSendLabel, true, argument("Label", UA_NS0ID_STRING, "Label Content"),
         argument("Result", UA_NS0ID_UINT32, "Result")},
        {"set_start_stop", "Send start or stop", onStartStop, true,
         argument("status", UA_NS0ID_BOOLEAN, "True (start) / False (stop)"),
         argument("Result", UA_NS0ID_UINT32, "0=OK; 1=NOK Generic;")},
        {"reset_buffer", "reset_buffer", onResetBuffer, false, {}, argument("Result", UA_NS0ID_UINT32, "Result")},
    };
    OPCUAServerDevice::withServer([&](UA_Server* server) {
        for (const MethodSpec& m : methods) {
            UA_MethodAttributes attr = UA_MethodAttributes_default;
            attr.displayName = localized(m.name);
            attr.description = localized(m.description);
            attr.executable = true;
            attr.userExecutable = true;
            UA_Server_addMethodNode(server, UA_NODEID_STRING(ns, const_cast<char*>(m.name)), object,
                                    UA_NODEID_NUMERIC(0, UA_NS0ID_HASCOMPONENT),
                                    UA_QUALIFIEDNAME(1, const_cast<char*>(m.name)), attr, m.callback,
                                    m.hasInput ? 1 : 0, m.hasInput ? &m.input : nullptr, 1, &m.output,
                                    reinterpret_cast<void*>(static_cast<uintptr_t>(token)), nullptr);
        }
    });
    UA_NodeId_clear(&object);
}

}  // namespace vexo
