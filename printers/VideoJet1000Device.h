#pragma once
// VideoJet1000Device: one Videojet 1000 marking unit on the gateway (settings type
// "VideoJet1000Device"). While connected, the main loop's tick sends the unit the
// 4-byte status request every 5 seconds; the reply (up to its NUL byte) is logged as
// text and as hexadecimal values and is not interpreted. The device has one read-only
// block, "VJ1000", with a BYTE item "STATUS" that nothing writes, no OPC UA object
// and no method; writing its block only clears the block's modified flag.
//
// The connection runs on the shared I/O context of the TCP peripherals (the one the
// label printers and marking units use), not on a thread of its own: the device owns
// no thread, so releasing it leaves none behind, and it gets the peripherals' rules
// for free (socket work serialised on one strand, bounded receive buffer, a failure
// reported once per outage, a pause between attempts, handlers that keep the
// connection object alive).
//
// A unit that never answers is not dropped for that: the requests go on every 5 s
// (without a second read), as long as the gateway keeps asking.
#include <asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "machines/DeviceContext.h"
#include "machines/DeviceSettings.h"
#include "machines/IDevice.h"
#include "printers/ConnectionReport.h"
#include "printers/TcpPeripheral.h"

namespace vexo {

class DataManager;

// The unit's TCP connection: a reply is everything received up to and including its
// first NUL byte (and whatever arrived with it).
class VideoJet1000Link : public TcpPeripheral {
public:
    VideoJet1000Link(std::string ip, int port, asio::io_context& io);

    // The unit's options: a short receive bound (a status reply is a few dozen bytes)
    // and a deadline longer than the poll period, so that while requests go on a
    // silent unit keeps its connection; the deadline still ends a connection attempt
    // or a write that hangs.
    static Options defaultOptions();

    // Queues the status request; false when not connected. While the reply to an
    // earlier request is still awaited the request is written all the same, and that
    // awaited reply answers both.
    bool requestStatus();

    // "[0x41][0x42]...": every byte in order, its value in two lower-case hex digits.
    static std::string hexGroups(const std::string& bytes);

protected:
    std::size_t frameLength(const std::string& buffered) const override;
    void handleReply(const std::string& reply) override;
    void handleUnsolicited(const std::string& bytes) override;
};

class VideoJet1000Device : public IDeviceTCP {
public:
    static constexpr std::chrono::seconds POLL_PERIOD{5};
    static const std::string STATUS_REQUEST;  // 02 47 41 03

    // data: the data memory the block goes to (the process's when empty).
    VideoJet1000Device(std::string id, ConnectionParams params, asio::io_context& io,
                       std::shared_ptr<DataManager> data = nullptr);
    ~VideoJet1000Device() override;

    // Creates the block (once) and starts a connection attempt: 0 when the attempt is
    // under way (or already running), -1 when it cannot start (empty or invalid
    // address, a name that does not resolve). A refused or unreachable unit is
    // reported when the attempt fails (device status, last error).
    int16_t connect() override;
    // Ends the connection and lets go of the block; only connect() brings it back.
    void disconnect() override;
    void tick() override;
    int readRegisters(std::shared_ptr<DataBlock> block) override;
    int writeRegisters(std::shared_ptr<DataBlock> block) override;
    int getDataTypeSize(int type) const override;
    int getAddressMode() const override { return 1; }
    int getDeviceCategory() const override { return 4; }

    VideoJet1000Link& getLink() { return *link_; }
    std::shared_ptr<DataBlock> getStatusBlock() const;

    // The factory's entry: the keys IP and PORT, the context's data memory, clock and
    // I/O context (without an I/O context there is no device).
    static std::shared_ptr<IDevice> create(const std::string& id, const DeviceSettings& settings,
                                           const DeviceContext& context);

private:
    void attach();
    void createDataBlocks();
    // A connection attempt from the tick or a block access: respects the pause after
    // a failure, so an unreachable unit is never tried at the pace of the main loop.
    void reconnect();

    const std::shared_ptr<VideoJet1000Link> link_;
    const std::shared_ptr<DataManager> data_;

    ConnectionReport report_;

    mutable std::mutex mutex_;  // guards the fields below
    std::shared_ptr<DataBlock> statusBlock_;
    bool attached_ = false;
    bool released_ = false;
    std::optional<TimePoint> lastPoll_;  // main loop only
};

}  // namespace vexo
