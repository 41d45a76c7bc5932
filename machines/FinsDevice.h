#pragma once
// Omron PLC over FINS/TCP (our own client, machines/fins/), on the polling runtime:
// every 100 ms one read per block of the block's words into its items; a writable
// block is written back word by word as the read takes them.
//
// Settings keys: IP, PORT (9600 when 0 or absent). The node numbers of both ends come
// from the FINS/TCP node address handshake, so they match what the PLC assigns.
//
// Block addressing: the `db` text is the first word ("D100", "W20", "CIO5", "H3",
// "A448", "E0_100"); the block's size is its number of words. A text that names no
// word area, or a block that would pass the end of its area, is refused before any
// request is sent.
//
// The device polls in a thread of its own: neither a connection attempt nor a request
// to a dead PLC ever holds up the main loop.
#include <memory>
#include <string>
#include <vector>

#include "machines/DeviceSettings.h"
#include "machines/PollingDevice.h"

namespace vexo {

namespace fins {
class Client;
}

// The settings keys of a FINS device: IP, PORT (0 or below: 9600).
using FinsParams = AddressParams;

class FinsDevice : public PollingDevice {
public:
    FinsDevice(std::string id, FinsParams params, DeviceContext context = DeviceContext::process());
    ~FinsDevice() override;

    static std::shared_ptr<IDevice> create(const std::string& id, const DeviceSettings& settings,
                                           const DeviceContext& context);

    int getDataTypeSize(int type) const override;
    int getAddressMode() const override { return 2; }
    int getDeviceCategory() const override { return 1; }

    const FinsParams& params() const { return params_; }
    // The port connected to: PORT, or 9600 when it is 0 or below.
    int effectivePort() const;

    // The image of an item of `type` from the words read, starting at word `offset` of
    // `total`; empty for the types FINS does not carry or words beyond the block.
    static std::vector<uint8_t> imageFromWords(int type, int bitEndian, int count, const uint16_t* words,
                                               size_t total, size_t offset);
    // The same into a buffer the caller reuses.
    static void imageFromWords(int type, int bitEndian, int count, const uint16_t* words, size_t total,
                               size_t offset, std::vector<uint8_t>& image);
    // The words written for an item, from its image: the exact inverse of the read.
    // Empty for the types that give no word.
    static std::vector<uint16_t> wordsFromImage(int type, int bitEndian, int count, const std::vector<uint8_t>& raw);
    // Words one item occupies in the block.
    static int itemSpan(int type, int count);

protected:
    IoResult openLink(bool quiet) override;
    void closeLink() override;
    IoResult readBlock(const PolledBlock& block, BlockBuffer& scratch) override;
    bool storeBlock(const PolledBlock& block, const BlockBuffer& scratch) override;
    void encodeBlock(const DataBlock& block, BlockBuffer& image) override;
    IoResult writeBlock(const DataBlock& block, const BlockBuffer& image) override;
    void onConnected() override;

private:
    FinsParams params_;
    std::unique_ptr<fins::Client> client_;  // guarded by the handle lock
    uint8_t localNode_ = 0, remoteNode_ = 0;
};

}  // namespace vexo
