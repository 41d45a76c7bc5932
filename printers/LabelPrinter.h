#pragma once
// What the Zebra and SATO label printer drivers share: the requests (status, buffer
// reset, start, stop, label), the status word with its alarms and "ready" flag, and
// the printer's object, variables and methods on the embedded OPC UA server.
// A concrete printer supplies its command bytes, its reply framing, its reply parser
// and its alarm table.
//
// Two OPC UA modes: stand-alone (the printer registers an object of its own with
// folders, "ready", an alarm list and three methods) and embedded (a marking unit
// hands in its object and folders; the printer adds only its variables and leaves
// its alarms and "ready" to the owner, see takeStatusChanged()).
//
// Threads: requests from the main loop, the OPC UA server thread or a marking unit;
// replies are parsed on the I/O strand. The status fields have their own lock, which
// is never held while the OPC UA server is called.
#include <open62541/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "printers/PrinterOpcUaMethods.h"
#include "printers/TcpPeripheral.h"

namespace vexo {

class LabelPrinter : public TcpPeripheral {
public:
    // The texts of the printer's object registration on the OPC UA server.
    struct Registration {
        const char* key;          // counts the objects of this kind ("ZebraDevice")
        const char* prefix;       // object node id = prefix + instance number ("zebra_")
        const char* description;  // the object's description ("ZEBRA")
    };
    // One status bit and the alarm it raises (priority flag 0).
    struct AlarmBit {
        int bit;
        uint16_t code;
        uint8_t severity;
        const char* text;
    };

    LabelPrinter(std::string label, Registration registration, std::string ip, int port, asio::io_context& io,
                 bool simulated);
    ~LabelPrinter() override;

    // The printer's own command bytes.
    virtual std::string statusRequestCommand() const = 0;
    virtual std::string cancelCommand() const = 0;
    virtual std::string startCommand() const = 0;
    virtual std::string stopCommand() const = 0;

    // Asks for the status without waiting; false when nothing was sent (simulated,
    // not connected, or the previous status reply is still awaited).
    bool requestStatus();
    // These hand the bytes to the printer's connection and return at once: true when
    // it took them (connected, not simulated). They never wait for the write: the
    // OPC UA server thread calls them inside its own lock, and the I/O thread may be
    // waiting for that lock to publish a reply. A write that then fails closes the
    // connection, and the next status poll shows it.
    bool resetBuffer();
    bool start();
    bool stop();
    bool sendLabel(const std::string& label);

    // Parses one framed status reply (bad replies are logged and change nothing).
    virtual void parseStatusResponse(const std::string& reply) = 0;

    void setStatusWord(uint32_t word);
    uint32_t getStatusWord() const;
    int getBufferQuantity() const;
    bool isReady() const;
    // Embedded mode: true once after each change of the status word.
    bool takeStatusChanged();
    // Rebuilds the alarm list of the printer's object from the status word; in
    // stand-alone mode also publishes it, "ready" and the connection status.
    void publishStatus();
    void publishConnectionStatus();

    // parent/statusFolder/connectionFolder: null for stand-alone mode.
    void addOPCUANodes(const UA_NodeId* parent = nullptr, const UA_NodeId* statusFolder = nullptr,
                       const UA_NodeId* connectionFolder = nullptr);
    void addOPCUAMethods();

    std::string getObjectIdText() const;
    UA_UInt16 getNamespaceIndex() const;
    bool isEmbedded() const;
    // A printer attached to a marking unit is embedded from the start: its alarms go
    // into the unit's list, which the unit publishes, also before any node exists
    // (otherwise its first status would replace the unit's list with its own).
    void attachToUnit();

protected:
    virtual const std::vector<AlarmBit>& alarmTable() const = 0;
    // A label with no bytes: what the printer's protocol makes of it.
    virtual bool sendEmptyLabel() = 0;
    // A parsed reply: stores and publishes the quantity, then the word when it changed
    // (or is the first one of this connection).
    void applyStatus(uint32_t word, int quantity);
    void logParsingError(const std::string& reason) const;

    void handleReply(const std::string& reply) override { parseStatusResponse(reply); }
    void onConnecting() override;
    void onConnected() override;
    void onDisconnected() override;

private:
    bool sendCommand(const std::string& bytes);

    const Registration registration_;
    PrinterOpcUaMethods methods_;

    mutable std::mutex statusMutex_;  // guards the fields below
    uint32_t statusWord_ = 0;
    uint32_t lastStatusWord_ = 0;
    bool statusKnown_ = false;  // a reply of the current connection has been taken
    bool statusChanged_ = false;
    int bufferQuantity_ = 0;
    bool readyFlag_ = false;  // true only after a status reply without alarms
    bool embedded_ = false;
    UA_NodeId objectNodeId_ = UA_NODEID_NULL;  // owned
    std::string objectIdText_;
    UA_UInt16 namespaceIndex_ = 0;
};

}  // namespace vexo
