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
// A failed login or a lost carrier after a good connection closes the link; the next
// pass (after the poll period) opens it again. Failures are logged and reported once
// per outage. Without a kit backend the device reports "Heidenhain kit not available:
// ..." as its status and the gateway runs on.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "machines/IDevice.h"
#include "platform/Lsv2Kit.h"

namespace vexo {

class Data;

class HeidenhainDevice : public IDeviceTCP {
public:
    static constexpr std::chrono::milliseconds kPollPeriod{2000};
    static constexpr int kDefaultBaud = 57600;
    static constexpr uint32_t kCounterOffset = 24;

    // The backend follows the SIMULATED setting (platform::lsv2::selectLsv2Backend).
    HeidenhainDevice(std::string id, ConnectionParams params);
    HeidenhainDevice(std::string id, ConnectionParams params, platform::lsv2::Lsv2Backend backend);
    ~HeidenhainDevice() override;

    // Returns 0 at once: the polling loop connects.
    int16_t connect() override { return 0; }
    // Logs out, closes the kit port and marks the device not connected.
    void disconnect() override;
    // The polling loop (device thread): 0 when it ends, 1 when the block's items are
    // unusable, -1 when the device has no block "HEIDENHAIN".
    int readRegisters(std::shared_ptr<DataBlock> block) override;
    int writeRegisters(std::shared_ptr<DataBlock>) override { return 0; }
    int getDataTypeSize(int type) const override { return internalDataTypeSize(type); }
    int getAddressMode() const override { return 1; }
    int getDeviceCategory() const override { return 6; }
    bool hasOwnThread() const override { return true; }

    struct Items {
        std::shared_ptr<Data> aut, run, emerg, block;
    };
    static std::optional<Items> checkItems(const DataBlock& block);

    // The last values read; a value not read in a pass stays as it was.
    struct RunInfo {
        uint16_t mode = 0, status = 0, emergency = 0, block = 0;
    };

    // Opens the link and logs in when it is not open; true when it is open afterwards.
    bool openConnection();
    bool DoLogIn(const std::string& area);
    bool DoLogOut(const std::string& area);
    // Reads the run information into `info`; false when the link was found lost (and
    // closed).
    bool readRunInfo(RunInfo& info);
    // One word of PLC memory at `offset` from its start; 0 when the read fails.
    uint16_t readPlcWord(uint32_t offset);
    // One pass of the loop over the block.
    void pollOnce(const std::shared_ptr<DataBlock>& block, const Items& items);

    // The number of an execution-mode or status text: the digits after the first "("
    // when there is one ("Automatic (2)" is 2, "(12)" is 12), else the whole text.
    static int parseModeText(const std::string& text);
    // "host:port", built without a fixed-size buffer.
    static std::string linkText(const std::string& host, int port);

    std::optional<uint8_t> kitPort() const { return kitPort_; }
    bool isTcp() const { return tcp_; }
    std::string link() const { return link_; }
    RunInfo lastRunInfo() const { return last_; }
    void setPollPeriod(std::chrono::milliseconds period) { pollPeriod_ = period; }

private:
    void logKitError(int code);
    void closePort();
    bool claimPort();
    bool reportFailure(const std::string& text);
    bool inOutage();
    void markConnected();
    // Closes a link found lost after it was up.
    void dropLink(const std::string& why);

    std::shared_ptr<platform::lsv2::Lsv2Kit> kit_;
    std::string unavailable_;
    std::chrono::milliseconds pollPeriod_{kPollPeriod};

    std::recursive_mutex kitMutex_;  // the kit port: device thread, and closing
    std::optional<uint8_t> kitPort_;
    bool tcp_ = true;
    bool linkUp_ = false;
    std::string link_;
    RunInfo last_;
    bool runInfoFailed_ = false;

    std::mutex reportMutex_;
    bool inOutage_ = false;
    std::string lastReported_;
};

}  // namespace vexo
