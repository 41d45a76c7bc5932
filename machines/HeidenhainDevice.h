#pragma once
// Heidenhain TNC control over LSV2 through the communications kit (platform/Lsv2Kit.h).
// Its own thread polls the control every 2000 ms into the items of the device's block
// named "HEIDENHAIN" (all WORD):
//   AUTO   execution mode    (run information 23, "ExecutionMode", e.g. "Automatic (2)")
//   RUN    program status    (run information 26, "ProgramStatus")
//   EMERG  0 on every pass whose login to the area "PLCDEBUG" succeeds
//   BLOCK  block number      (run information 24, "BlockNr")
// The part counter (PLC word at offset 24) is read on every pass and only logged.
//
// Link: IP "COM" selects a serial line (PORT the COM number, RACK the baud rate, 57600
// by default, 8N1), anything else TCP to IP:PORT. Each device has a kit port of its own.
// On the polling runtime (PollingDevice): a failed login or a lost carrier after a good
// connection closes the link; the next pass (after the poll period) opens it again.
// Failures are logged and reported once per outage; a link reopened during an outage
// counts as up only once the control has answered a pass. Without a kit backend the
// device reports "Heidenhain kit not available: ..." as its status and the gateway
// runs on.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "machines/CncDevice.h"
#include "machines/DeviceSettings.h"
#include "platform/Lsv2Kit.h"

namespace vexo {

class Data;

// The settings keys of a Heidenhain device. IP: the control's host, or "COM" for a
// serial line; PORT: TCP port, or the COM number of a serial line.
struct HeidenhainParams : AddressParams {
    int rack = 0;            // RACK: baud rate of a serial line (below 1: 57600)
    bool simulated = false;  // SIMULATED 1: the simulated TNC

    static HeidenhainParams fromSettings(const DeviceSettings& settings);
};

class HeidenhainDevice : public CncDevice {
public:
    static constexpr int kDefaultBaud = 57600;
    static constexpr uint32_t kCounterOffset = 24;

    // The backend follows params.simulated (platform::lsv2::selectLsv2Backend).
    HeidenhainDevice(std::string id, HeidenhainParams params, DeviceContext context = DeviceContext::process());
    HeidenhainDevice(std::string id, HeidenhainParams params, platform::lsv2::Lsv2Backend backend,
                     DeviceContext context = DeviceContext::process());
    ~HeidenhainDevice() override;

    static std::shared_ptr<IDevice> create(const std::string& id, const DeviceSettings& settings,
                                           const DeviceContext& context);

    struct Items {
        std::shared_ptr<Data> aut, run, emerg, block;
    };
    static std::optional<Items> checkItems(const DataBlock& block);

    // The number of an execution-mode or status text: the digits after the first "("
    // when there is one ("Automatic (2)" is 2, "(12)" is 12), else the whole text.
    static int parseModeText(const std::string& text);
    // "host:port", built without a fixed-size buffer.
    static std::string linkText(const std::string& host, int port);

    const HeidenhainParams& params() const { return params_; }
    std::optional<uint8_t> kitPort() const { return kitPort_; }
    bool isTcp() const { return tcp_; }
    std::string link() const { return link_; }

protected:
    // The port, the link and the login to the area "INSPECT".
    IoResult openLink(bool quiet) override;
    // Logs out, closes the kit port.
    void closeLink() override;
    // Login to "PLCDEBUG", the three run-information reads, logout, the PLC word.
    IoResult readBlock(const PolledBlock& block, BlockBuffer& scratch) override;
    bool storeBlock(const PolledBlock& block, const BlockBuffer& scratch) override;
    void onConnected() override;
    bool itemsUsable(const DataBlock& block) const override { return checkItems(block).has_value(); }

private:
    static std::optional<Items> findItems(const DataBlock& block, bool log);
    // Login/logout of an area: empty on success, else the failure text (not logged).
    std::string logIn(const std::string& area);
    std::string logOut(const std::string& area);
    std::string areaError(const std::string& area, int rc);
    void logKitError(int code);
    void closePort();
    uint16_t readPlcWord(uint32_t offset);

    HeidenhainParams params_;
    std::shared_ptr<platform::lsv2::Lsv2Kit> kit_;
    std::string unavailable_;
    // The kit port and link: used on the polling thread, and by closeLink under the
    // handle lock (the runtime never runs an open and a close at once).
    std::optional<uint8_t> kitPort_;
    bool tcp_ = true;
    bool linkUp_ = false;
    std::string link_;
    bool runInfoFailed_ = false;  // a run-information error is logged once until a read works
    // The last values read (poll thread); a value not read in a pass stays as it was.
    uint16_t mode_ = 0, status_ = 0, block_ = 0;
};

}  // namespace vexo
