#pragma once
// FANUC CNC over Ethernet through the FOCAS library (platform/Focas.h). Its own thread
// polls the control every 2000 ms into the items of the device's block named "FOCAS":
//   AUTO, RUN, EMERG (WORD)  mode selection, automatic-operation state and emergency
//                             state of the status record;
//   BLOCK (WORD)             the sequence number of the dynamic record, kept in 16 bits;
//   COUNTER (DWORD)          the first value of parameter 6711 (read with 6700 and 6710).
// It writes nothing to the control.
//
// Failures: a control that refuses the connection or stops answering is tried again
// after the poll period, never at once; each distinct failure is logged and reported
// (DEVSTAT with the error) once per outage. A dynamic-data or parameter read that fails
// keeps the previous BLOCK or COUNTER, so a transient error never looks like a counter
// reset. Without a FOCAS library (no VEXO_FOCAS_LIBRARY, a library that does not load)
// the device reports "FOCAS library not available: ..." once and the gateway runs on.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "machines/IDevice.h"
#include "platform/Focas.h"

namespace vexo {

class Data;

class FocasDevice : public IDeviceTCP {
public:
    static constexpr unsigned short kDefaultPort = 8193;
    static constexpr long kConnectTimeoutSeconds = 10;
    static constexpr std::chrono::milliseconds kPollPeriod{2000};

    // The backend follows the SIMULATED setting (platform::focas::selectFocasBackend).
    FocasDevice(std::string id, ConnectionParams params);
    FocasDevice(std::string id, ConnectionParams params, platform::focas::FocasBackend backend);
    ~FocasDevice() override;

    // Returns 0 at once: the polling loop connects.
    int16_t connect() override { return 0; }
    // Frees the library handle and marks the device not connected.
    void disconnect() override;
    // The polling loop (device thread): 0 when it ends, 1 when the block's items are
    // unusable, -1 when the device has no block "FOCAS".
    int readRegisters(std::shared_ptr<DataBlock> block) override;
    int writeRegisters(std::shared_ptr<DataBlock>) override { return 0; }
    int getDataTypeSize(int type) const override { return internalDataTypeSize(type); }
    int getAddressMode() const override { return 1; }
    int getDeviceCategory() const override { return 6; }
    bool hasOwnThread() const override { return true; }

    struct Items {
        std::shared_ptr<Data> aut, run, emerg, block, counter;
    };
    // The five items of the block, or nullopt after the ERROR line that names the first
    // one missing or of the wrong type.
    static std::optional<Items> checkItems(const DataBlock& block);
    // BLOCK keeps the sequence number in 16 bits.
    static uint16_t blockNumber(platform::focas::FocasLong seqnum) {
        return static_cast<uint16_t>(static_cast<uint32_t>(seqnum) & 0xFFFFu);
    }

    // Opens the library handle when there is none; true when there is one afterwards.
    bool openConnection();
    // One pass over the block (connected device): false when the status read failed
    // and the connection was closed.
    bool pollOnce(const std::shared_ptr<DataBlock>& block, const Items& items);

    void setPollPeriod(std::chrono::milliseconds period) { pollPeriod_ = period; }

private:
    // Logs and reports a failure once per outage; true when it was new.
    bool reportFailure(const std::string& text);
    bool inOutage();
    // Ends an outage: connected, status message, log line.
    void markConnected();
    void freeHandleLocked();

    std::shared_ptr<platform::focas::FocasLibrary> library_;
    std::string unavailable_;
    std::chrono::milliseconds pollPeriod_{kPollPeriod};

    std::mutex handleMutex_;  // the library handle: device thread, and closing
    unsigned short handle_ = 0;

    std::mutex reportMutex_;
    bool inOutage_ = false;
    std::string lastReported_;
    bool dynamicFailed_ = false;  // reported once until a read succeeds again
    bool paramFailed_ = false;
};

}  // namespace vexo
