#pragma once
// Modbus TCP and RTU device on libmodbus. Its own thread polls the holding registers
// of every block assigned to the device (one read request per block, function 3,
// every 100 ms) into the blocks' items; a writable block is written back with
// multiple-register writes (function 16). Blocks are read with the data memory's read
// permission: a writable block only in publish mode 1 (so a poll never replaces values
// waiting to be written), a block with any other write flag never.
//
// Transport: RTU when the address starts with "/dev/tty" or "COM" ("COMn" is the
// serial port n, /dev/ttyS<n-1>), 8 data bits, no parity, 1 stop bit, PORT the baud
// rate (115200 by default); TCP otherwise, PORT the TCP port (502 by default). SLOT is
// the unit id (1 by default).
//
// Register layout of a block: one run of consecutive holding registers starting at
// the block's `db` number. Each item takes getDataTypeSize(type) x count registers
// (plus 2 for a STRING), the same amount the block's size counts for it, so items
// with a count above 1 never overlap the next item.
//
// The one libmodbus context is used by one thread at a time: every open, request and
// release holds the device's context mutex, together with the test of the context's
// presence. A request costs at most one response time-out (1 s); after a failure the
// context is released and the next pass opens it again. A read the server refuses
// (Modbus exception) or that is too long to ask for is no connection failure: it is
// reported, the block keeps its values, and the connection and the other blocks go on.
// A write the server refuses keeps the connection too; the block stays modified and the
// same values are sent again after 5 s at the earliest (not on every write pass).
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "machines/IDevice.h"

struct _modbus;

namespace vexo {

class Data;

class ModBusDevice : public IDeviceTCP {
public:
    ModBusDevice(std::string id, ConnectionParams params);
    ~ModBusDevice() override;

    // Returns 0 at once: the polling loop opens the connection.
    int16_t connect() override;
    // Releases the context and marks the device not connected.
    void disconnect() override;
    // The polling loop (device thread); the block argument is ignored.
    int readRegisters(std::shared_ptr<DataBlock> block) override;
    // Writes the block's items; 0 on success, 1 on failure.
    int writeRegisters(std::shared_ptr<DataBlock> block) override;
    int getDataTypeSize(int type) const override;
    int getAddressMode() const override { return 2; }
    int getDeviceCategory() const override { return 1; }
    bool hasOwnThread() const override { return true; }

    // Opens the connection: 0 on success, -1 on failure.
    int openConnection();
    void releaseContext();
    // One pass of the polling loop over the given blocks.
    void pollOnce(const std::vector<std::shared_ptr<DataBlock>>& blocks);

    // Pause between two passes of the polling loop (100 ms).
    void setPollPeriod(std::chrono::milliseconds period) { pollPeriod_ = period; }

    struct Transport {
        bool rtu = false;
        std::string address;  // TCP host, or the serial device path
        int portOrBaud = 0;
        int unitId = 1;
    };
    static Transport chooseTransport(const ConnectionParams& params);

    // Registers one item occupies in the block's run.
    static int itemSpan(int type, int count);
    // The raw image of an item of `type` starting at register `offset` of the `total`
    // registers read; empty for the types Modbus does not carry.
    static std::vector<uint8_t> imageFromRegisters(int type, int bitEndian, int count,
                                                   const uint16_t* registers, int total,
                                                   int offset);
    // The same into a buffer the caller reuses.
    static void imageFromRegisters(int type, int bitEndian, int count, const uint16_t* registers,
                                   int total, int offset, std::vector<uint8_t>& image);
    // The register values written for an item, from its raw image; empty for the types
    // that give no register.
    static std::vector<uint16_t> registersFromImage(int type, const std::vector<uint8_t>& raw);

private:
    struct PolledBlock {
        std::shared_ptr<DataBlock> block;
        std::vector<std::shared_ptr<Data>> items;
    };
    // stoppable: the device thread's pass, which ends between two blocks once a stop
    // is requested (a slow server answers each block late).
    void poll(const std::vector<PolledBlock>& blocks, bool stoppable);

    // A dead peer is retried on every pass (and a pending write on every write pass),
    // but each distinct failure is logged and reported once per outage: true the first
    // time the text is seen since the last successful connection.
    bool firstReport(const std::string& text);
    // Releases the context; marks the device disconnected (log line and status message)
    // when it was connected or the failure is new.
    void dropConnection(bool newFailure);

    std::mutex ctxMutex_;
    _modbus* ctx_ = nullptr;
    // One block write at a time, from building the register values to the end of the
    // requests: a writer that read the items earlier never sends its older values after
    // a later writer (write pass, server write) has sent newer ones.
    std::mutex writeMutex_;
    // Writes the server refused (Modbus exception), by block id: the same values are
    // not sent again before kRefusedWriteRetry has passed. Guarded by writeMutex_.
    struct RefusedWrite {
        std::vector<std::optional<uint16_t>> layout;
        TimePoint at;
    };
    static constexpr std::chrono::seconds kRefusedWriteRetry{5};
    std::map<std::string, RefusedWrite> refusedWrites_;
    uint32_t timeoutSec_ = 0;
    uint32_t timeoutUsec_ = 0;
    std::chrono::milliseconds pollPeriod_{100};

    std::mutex reportMutex_;
    std::vector<std::string> reported_;  // failures reported since the last connection
};

}  // namespace vexo
