#pragma once
// FANUC CNC over Ethernet through the FOCAS library (platform/Focas.h). Its own thread
// polls the control every 2000 ms into the items of the device's block named "FOCAS":
//   AUTO, RUN, EMERG (WORD)  mode selection, automatic-operation state and emergency
//                             state of the status record;
//   BLOCK (WORD)             the sequence number of the dynamic record, kept in 16 bits;
//   COUNTER (DWORD)          the first value of parameter 6711 (read with 6700 and 6710).
// It writes nothing to the control.
//
// On the polling runtime (PollingDevice): a control that refuses the connection or stops
// answering is tried again after the poll period, never at once; each distinct failure
// is logged and reported (DEVSTAT with the error) once per outage, and a link reopened
// during an outage counts as up only once the control has answered a status read. A
// dynamic-data or parameter read that fails keeps the previous BLOCK or COUNTER, so a
// transient error never looks like a counter reset. Without a FOCAS library (no VEXO_FOCAS_LIBRARY, a library that does not load)
// the device reports "FOCAS library not available: ..." once and the gateway runs on.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "machines/CncDevice.h"
#include "machines/DeviceSettings.h"
#include "platform/Focas.h"

namespace vexo {

class Data;

// The settings keys of a FOCAS device. IP: the control's address; PORT: below 1 is the
// FOCAS default 8193.
struct FocasParams : AddressParams {
    bool simulated = false;  // SIMULATED 1: the simulated controller

    static FocasParams fromSettings(const DeviceSettings& settings);
};

class FocasDevice : public CncDevice {
public:
    static constexpr unsigned short kDefaultPort = 8193;
    static constexpr long kConnectTimeoutSeconds = 10;

    // The backend follows params.simulated (platform::focas::selectFocasBackend).
    FocasDevice(std::string id, FocasParams params, DeviceContext context = DeviceContext::process());
    FocasDevice(std::string id, FocasParams params, platform::focas::FocasBackend backend,
                DeviceContext context = DeviceContext::process());
    ~FocasDevice() override;

    static std::shared_ptr<IDevice> create(const std::string& id, const DeviceSettings& settings,
                                           const DeviceContext& context);

    const FocasParams& params() const { return params_; }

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

protected:
    IoResult openLink(bool quiet) override;
    void closeLink() override;
    IoResult readBlock(const PolledBlock& block, BlockBuffer& scratch) override;
    bool storeBlock(const PolledBlock& block, const BlockBuffer& scratch) override;
    void onConnected() override;
    bool itemsUsable(const DataBlock& block) const override { return checkItems(block).has_value(); }

private:
    static std::optional<Items> findItems(const DataBlock& block, bool log);

    FocasParams params_;
    std::shared_ptr<platform::focas::FocasLibrary> library_;
    std::string unavailable_;
    unsigned short handle_ = 0;   // under the handle lock
    bool dynamicFailed_ = false;  // reported once until a read succeeds again (poll thread)
    bool paramFailed_ = false;
};

}  // namespace vexo
