/*
 * Sends commands to a label printer over TCP and shows its status, alarms and connection in OPC UA
 * nodes. A status reply enters through applyStatus, which publishes alarms and readiness when the
 * status word has changed. An embedded printer instead raises a flag for its marking unit, which
 * owns the alarm list. Shared state is copied out under statusMutex_ and the server is written
 * after the lock is released. addOPCUANodes has to run before addOPCUAMethods, which needs the
 * object's node id.
 */
#include "printers/LabelPrinter.h"

#include <open62541/server.h>

#include "core/Log.h"
#include "machines/OPCUAServerDevice.h"

namespace vexo {

LabelPrinter::LabelPrinter(std::string label, Registration registration, std::string ip, int port,
                           asio::io_context& io, bool simulated)
    : TcpPeripheral(std::move(label), std::move(ip), port, io, simulated), registration_(registration) {}

// A node id can own heap memory for its identifier, so the stored copy has to be freed.
LabelPrinter::~LabelPrinter() { UA_NodeId_clear(&objectNodeId_); }

// ---------------------------------------------------------------- requests

bool LabelPrinter::requestStatus() { return send(statusRequestCommand(), true); }

bool LabelPrinter::sendCommand(const std::string& bytes) { return send(bytes, false); }

bool LabelPrinter::resetBuffer() { return sendCommand(cancelCommand()); }
bool LabelPrinter::start() { return sendCommand(startCommand()); }
bool LabelPrinter::stop() { return sendCommand(stopCommand()); }

bool LabelPrinter::sendLabel(const std::string& label) {
    // An empty text takes its own route instead of going out as zero bytes.
    if (label.empty()) return sendEmptyLabel();
    return sendCommand(label);
}

// ---------------------------------------------------------------- status

void LabelPrinter::setStatusWord(uint32_t word) {
    // Only the word is stored: lastStatusWord_ stays as it was, so nothing is published or flagged
    // as changed here.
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
    // Reading and clearing happen under one lock, so a change that arrives in between is not lost
    // and each one is handed out once. The flag is raised only for an embedded printer.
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

void LabelPrinter::attachToUnit() {
    std::lock_guard lock(statusMutex_);
    // From now on applyStatus flags changes for takeStatusChanged() instead of publishing them.
    embedded_ = true;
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
        // After onConnected() has cleared statusKnown_, a reply of 0 counts as a change even if
        // lastStatusWord_ is 0 too. The same word in the next reply does not.
        if (changed) {
            lastStatusWord_ = word;
            statusKnown_ = true;
            if (embedded_) statusChanged_ = true;
        }
        embedded = embedded_;
    }
    // The quantity is written for every reply, because the buffer can fill or drain while the
    // status word stays the same.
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
        // A word of 5 selects the table rows for bits 0 and 2. The shift needs bit numbers below
        // 32.
        if (!(word & (1u << a.bit))) continue;
        if (embedded) {
            // The marking unit shares this list: it empties and publishes it itself.
            OPCUAServerDevice::addAlarm(key, a.code, a.severity, 0, a.text);
        } else {
            // Several bits may carry the same alarm code; the first matching row in table order
            // gives the severity and text, and later ones are dropped.
            bool known = false;
            for (const auto& r : records) known = known || r.code == a.code;
            if (!known) records.push_back(AlarmRecord{a.code, a.severity, 0, a.text});
        }
    }
    if (embedded) return;
    // This has to be read before the records are moved into the alarm list below.
    const bool ready = records.empty();
    OPCUAServerDevice::setAlarmList(key, std::move(records));
    OPCUAServerDevice::publishAlarmList(key);
    {
        std::lock_guard lock(statusMutex_);
        // The flag is stored first because publishConnectionStatus() reads it back to write the
        // "ready" node.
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
    // The "ready" node is left alone for an embedded printer, while the connection node is written
    // in both cases.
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

// Only readiness drops here; the alarm list keeps its last contents until a later status reply
// replaces it.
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
    // Without a running server no node id is stored, so a later addOPCUAMethods() has nothing to
    // attach to unless an earlier call stored one.
    if (!OPCUAServerDevice::getServer()) return;

    UA_NodeId object = UA_NODEID_NULL;
    if (parent) {
        // Given ids are deep-copied, so the clears at the end free memory owned here and never the
        // caller's.
        UA_NodeId_copy(parent, &object);
    } else {
        object = OPCUAServerDevice::registerNode(registration_.key, registration_.prefix, registration_.description);
    }
    const UA_UInt16 ns = object.namespaceIndex;
    const std::string idText = nodeIdText(object);
    {
        std::lock_guard lock(statusMutex_);
        // The call may be repeated when the server starts again, so the earlier id is freed before
        // it is overwritten.
        UA_NodeId_clear(&objectNodeId_);
        UA_NodeId_copy(&object, &objectNodeId_);
        // This text is also the key under which the alarm list is filled and published.
        objectIdText_ = idText;
        namespaceIndex_ = ns;
        // A parent marks the printer as part of a unit. A call without one does not undo an
        // earlier attachToUnit().
        if (parent) embedded_ = true;
    }

    UA_NodeId status = UA_NODEID_NULL;
    if (statusFolder) {
        UA_NodeId_copy(statusFolder, &status);
    } else {
        // The alarm list and the "ready" variable are created only along with the printer's own
        // status folder; a folder passed in gets just the buffer quantity.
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
        // Under a parent the alarm list is the unit's to publish, so it is skipped.
        if (!parent) OPCUAServerDevice::publishAlarmList(idText);
        publishConnectionStatus();
    }
}

// The printer must be owned by a shared_ptr, since shared_from_this() is used to get the weak
// reference.
void LabelPrinter::addOPCUAMethods() {
    UA_NodeId object;
    UA_UInt16 ns;
    {
        std::lock_guard lock(statusMutex_);
        if (embedded_ || UA_NodeId_isNull(&objectNodeId_)) return;
        // The copy lets the methods be added after the lock is released; it is freed at the end.
        UA_NodeId_copy(&objectNodeId_, &object);
        ns = namespaceIndex_;
    }
    // "Result" 0 when the printer took the bytes, 1 when it could not (not
    // connected, simulated, send failed).
    std::weak_ptr<LabelPrinter> weak = std::static_pointer_cast<LabelPrinter>(shared_from_this());
    // Wraps an operation so that the registered method does not keep the printer alive. If the
    // printer is gone the result is empty, which differs from false for a failed send.
    auto act = [weak](auto operation) -> PrinterOpcUaMethods::Action {
        return [weak, operation](const MethodInput& in) -> std::optional<bool> {
            auto printer = weak.lock();
            if (!printer) return std::nullopt;
            return operation(*printer, in);
        };
    };
    // The server's method calls end in the same send functions that C++ callers use, so an empty
    // "Label" also goes through sendEmptyLabel().
    methods_.add(object, ns,
                 {
                     {"send_label", "send_label", PrinterOpcUaMethods::Argument{"Label", UA_NS0ID_STRING, "Label Content"},
                      "Result", act([](LabelPrinter& p, const MethodInput& in) { return p.sendLabel(in.text()); })},
                     {"set_start_stop", "Send start or stop",
                      PrinterOpcUaMethods::Argument{"status", UA_NS0ID_BOOLEAN, "True (start) / False (stop)"},
                      "0=OK; 1=NOK Generic;",
                      act([](LabelPrinter& p, const MethodInput& in) { return in.boolean() ? p.start() : p.stop(); })},
                     {"reset_buffer", "reset_buffer", std::nullopt, "Result",
                      act([](LabelPrinter& p, const MethodInput&) { return p.resetBuffer(); })},
                 });
    UA_NodeId_clear(&object);
}

}  // namespace vexo
