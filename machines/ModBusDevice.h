#pragma once
// Modbus TCP and RTU device on libmodbus, on the polling runtime (PollingDevice): every
// 100 ms one read request (function 3) per block into the blocks' items; a writable
// block is written back with multiple-register writes (function 16).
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
// A request costs at most one response time-out (1 s); libmodbus's own recovery
// (which sleeps one more time-out) is off. A read or write the server refuses (Modbus
// exception) or that is too long to ask for is a refusal, not a lost link.
#include <memory>
#include <string>
#include <vector>

#include "machines/DeviceSettings.h"
#include "machines/PollingDevice.h"

struct _modbus;

namespace vexo {

// The settings keys of a Modbus device. IP: host, or the serial port ("COMn",
// "/dev/tty..."); PORT: TCP port, or baud rate (0: the transport's default).
struct ModbusParams : AddressParams {
    int slot = 0;  // SLOT: unit id (0: 1)

    static ModbusParams fromSettings(const DeviceSettings& settings);
};

class ModBusDevice : public PollingDevice {
public:
    ModBusDevice(std::string id, ModbusParams params, DeviceContext context = DeviceContext::process());
    ~ModBusDevice() override;

    static std::shared_ptr<IDevice> create(const std::string& id, const DeviceSettings& settings,
                                           const DeviceContext& context);

    int getDataTypeSize(int type) const override;
    int getAddressMode() const override { return 2; }
    int getDeviceCategory() const override { return 1; }

    const ModbusParams& params() const { return params_; }

    struct Transport {
        bool rtu = false;
        std::string address;  // TCP host, or the serial device path
        int portOrBaud = 0;
        int unitId = 1;
    };
    static Transport chooseTransport(const ModbusParams& params);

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

protected:
    IoResult openLink(bool quiet) override;
    void closeLink() override;
    IoResult readBlock(const PolledBlock& block, BlockBuffer& scratch) override;
    bool storeBlock(const PolledBlock& block, const BlockBuffer& scratch) override;
    void encodeBlock(const DataBlock& block, BlockBuffer& image) override;
    IoResult writeBlock(const DataBlock& block, const BlockBuffer& image) override;
    void onNoBlocks() override;
    void onLoopStart() override;
    void onLoopEnd() override;
    void onConnected() override;

private:
    const ModbusParams params_;
    _modbus* ctx_ = nullptr;  // guarded by the runtime's handle lock
    uint32_t timeoutSec_ = 0;
    uint32_t timeoutUsec_ = 0;
};

}  // namespace vexo
