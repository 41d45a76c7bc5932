#pragma once
// A MACSA ID "IDBlocks" print-and-apply unit with its attached label printer
// (MACSAIDBlocksZebraDevice, MACSAIDBlocksSATODevice): the unit on one TCP connection
// (protocol in MACSAIDProtocol.h), the printer through its driver, a writable data
// block whose items drive the unit state, an OPC UA object with counters, ready
// flag, connection status, alarm list and four methods, and a simulation of the
// whole unit.
//
// Message channel: one request, to the unit or to the printer, is unanswered at a
// time. No caller ever waits for it: a request made while another is unanswered is
// put in line (bounded) and sent from the thread that frees the channel (the reply
// handler on the I/O thread). A request still unanswered after MESSAGE_WAIT, as seen
// by the next request, closes the side that did not answer, as the unit expects.
// So neither the main loop nor the OPC UA server thread blocks on the unit.
#include <asio/io_context.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "machines/IDevice.h"
#include "printers/LabelPrinter.h"
#include "printers/MACSAIDProtocol.h"
#include "printers/PrinterOpcUaMethods.h"
#include "printers/TcpPeripheral.h"

namespace vexo {

// The unit's TCP connection: frames replies by their length header.
class MACSAIDUnit : public TcpPeripheral {
public:
    using ReplyHandler = std::function<void(const std::string&)>;
    MACSAIDUnit(std::string ip, int port, asio::io_context& io, bool simulated);
    void setReplyHandler(ReplyHandler handler);

protected:
    std::size_t frameLength(const std::string& buffered) const override { return macsa::replyLength(buffered); }
    void handleReply(const std::string& reply) override;

private:
    std::mutex mutex_;
    ReplyHandler handler_;
};

class MACSAIDBlocks : public IDeviceOPCUA {
public:
    struct Variant {
        const char* blockName;        // "IDBLOCKS"
        const char* printerItem;      // "CURRENT_ZEBRA_ERRORS"
    };

    static constexpr std::chrono::seconds POLL_PERIOD{1};
    static constexpr std::chrono::milliseconds MESSAGE_WAIT{5000};
    static constexpr std::size_t MAX_QUEUED = 16;

    MACSAIDBlocks(std::string id, ConnectionParams params, asio::io_context& io, Variant variant,
                  std::shared_ptr<LabelPrinter> printer);
    ~MACSAIDBlocks() override;

    int16_t connect() override;
    void disconnect() override;
    void onClose() override;
    void tick() override;
    int readRegisters(std::shared_ptr<DataBlock> block) override;
    int writeRegisters(std::shared_ptr<DataBlock> block) override;
    int getDataTypeSize(int type) const override;
    int getAddressMode() const override { return 1; }
    int getDeviceCategory() const override { return 4; }
    void addOPCUANodes() override;
    void addOPCUAMethods() override;

    // The operations behind the OPC UA methods; false when nothing could be done
    // (unit unreachable, unknown counter number).
    bool sendLabel(const std::string& label);
    bool start();
    bool stop();
    bool resetBuffer();
    bool resetCounter(uint8_t which);

    struct Snapshot {
        macsa::UnitStatus status;
        bool ready = false;
        bool connectionStatus = false;
        int queuedLabels = 0;
        std::string objectIdText;
    };
    Snapshot snapshot() const;
    std::shared_ptr<DataBlock> getBlock() const;
    LabelPrinter& getPrinter() { return *printer_; }
    MACSAIDUnit& getUnit() { return *unit_; }
    bool isSimulated() const { return simulated_; }

    // Replaces the pause between the printer start and the unit start (tests).
    void setStartPause(std::chrono::milliseconds pause) { startPause_ = pause; }

private:
    struct Request {
        int target;  // 1 the unit, 2 the printer
        std::string bytes;
        bool poll;
    };

    void attach();
    void createDataBlocks();
    void onUnitStatus(int state, const std::string& text);
    void onUnitReply(const std::string& reply);
    void onPrinterStatus(int state);
    void onPrinterDone();
    bool sideConnected(int target) const;
    bool writeMessage(int target, std::string bytes, bool poll);
    void freeChannel(int side);
    void drainQueue();
    void publishStatus();
    void publishAlarms();
    std::vector<AlarmRecord> alarmRecords() const;

    const Variant variant_;
    const std::shared_ptr<LabelPrinter> printer_;
    const std::shared_ptr<MACSAIDUnit> unit_;
    const bool simulated_;
    std::chrono::milliseconds startPause_{250};
    PrinterOpcUaMethods methods_;

    mutable std::mutex mutex_;  // guards the unit state and the fields below
    macsa::UnitStatus status_;
    bool ready_ = false;
    bool connectionStatus_ = false;
    int queuedLabels_ = 0;
    std::shared_ptr<DataBlock> block_;
    bool attached_ = false;
    bool released_ = false;
    bool missingItemLogged_ = false;
    UA_NodeId objectNodeId_ = UA_NODEID_NULL;
    std::string objectIdText_;
    UA_UInt16 namespaceIndex_ = 0;
    std::optional<TimePoint> lastPoll_;  // main loop only

    mutable std::mutex channelMutex_;  // guards the message channel
    bool busy_ = false;
    int lastTarget_ = 0;
    TimePoint sentAt_{};
    std::deque<Request> queue_;
};

}  // namespace vexo
