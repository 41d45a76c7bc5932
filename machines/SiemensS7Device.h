#pragma once
// Siemens S7 PLC over ISO-on-TCP with the Snap7 client, on the polling runtime: every
// 100 ms one read per block (data blocks, merkers, inputs, outputs, timers, counters)
// into its items; a writable block is written back as one request.
//
// Settings keys: IP, RACK, SLOT (remote TSAP 256 + rack x 32 + slot, PG connection)
// and PORT, the ISO-on-TCP port (102 when 0 or absent).
//
// Block addressing and item layout: machines/s7/S7Layout.h. A `db` text that is no S7
// address is refused before any request is sent.
//
// The device polls in a thread of its own: neither a connection attempt nor a request
// to a dead PLC ever holds up the main loop.
#include <memory>
#include <string>

#include "machines/DeviceSettings.h"
#include "machines/PollingDevice.h"

namespace vexo {

// The settings keys of an S7 device: IP, PORT (0 or below: 102), RACK and SLOT.
struct S7Params : AddressParams {
    int rack = 0;    // RACK
    int slot = 0;    // SLOT

    static S7Params fromSettings(const DeviceSettings& settings);
};

class SiemensS7Device : public PollingDevice {
public:
    SiemensS7Device(std::string id, S7Params params, DeviceContext context = DeviceContext::process());
    ~SiemensS7Device() override;

    static std::shared_ptr<IDevice> create(const std::string& id, const DeviceSettings& settings,
                                           const DeviceContext& context);

    int getDataTypeSize(int type) const override;
    int getAddressMode() const override { return 1; }
    int getDeviceCategory() const override { return 1; }

    const S7Params& params() const { return params_; }
    int effectivePort() const { return params_.port > 0 ? params_.port : 102; }

protected:
    IoResult openLink(bool quiet) override;
    void closeLink() override;
    IoResult readBlock(const PolledBlock& block, BlockBuffer& scratch) override;
    bool storeBlock(const PolledBlock& block, const BlockBuffer& scratch) override;
    void encodeBlock(const DataBlock& block, BlockBuffer& image) override;
    IoResult writeBlock(const DataBlock& block, const BlockBuffer& image) override;

private:
    S7Params params_;
    uintptr_t client_ = 0;  // the Snap7 client (S7Object); guarded by the handle lock
};

}  // namespace vexo
