/*
 * Speaks the S7 protocol through a Snap7 client on behalf of the PollingDevice runtime, which
 * decides when to connect, read and write. A read goes from the block's address text through
 * transfer() into a byte buffer, which storeBlock() later splits into the items; a write first
 * builds its byte image in encodeBlock() and then sends it with writeBlock(). The client handle is
 * shared by both directions and guarded by the runtime's handle lock. Failures are sorted by
 * whether the link still stands, which decides between keeping the connection and reconnecting.
 */
#include "machines/SiemensS7Device.h"

#include <snap7.h>

#include "core/Log.h"
#include "data/DataBlock.h"
#include "machines/DeviceSettings.h"
#include "machines/s7/S7Layout.h"

namespace vexo {

namespace {

// Time-outs of one connection attempt and of one request, so a dead PLC costs the
// polling thread a second, not Snap7's three.
constexpr int kConnectTimeoutMs = 1000;
constexpr int kRequestTimeoutMs = 1000;

// One spec per item in the same order, because the results are matched back to the items by index.
std::vector<s7::ItemSpec> specsOf(const std::vector<std::shared_ptr<Data>>& items) {
    std::vector<s7::ItemSpec> specs;
    specs.reserve(items.size());
    for (const auto& item : items) specs.push_back({item->getType(), item->getBitEndian(), item->getCount()});
    return specs;
}

// Returns Snap7's result, 0 on success. Only a data block uses startAddress, with a.number naming
// the block; in the other areas a.number is itself the position where the transfer starts. The
// amount counts bytes, except for timers and counters, where Snap7 counts elements.
int transfer(S7Object client, bool write, const s7::Address& a, int startAddress, int amount, void* data) {
    switch (a.area) {
        case s7::Area::DB:
            return write ? Cli_DBWrite(client, a.number, startAddress, amount, data)
                         : Cli_DBRead(client, a.number, startAddress, amount, data);
        case s7::Area::MK:
            return write ? Cli_MBWrite(client, a.number, amount, data) : Cli_MBRead(client, a.number, amount, data);
        case s7::Area::PE:
            return write ? Cli_EBWrite(client, a.number, amount, data) : Cli_EBRead(client, a.number, amount, data);
        case s7::Area::PA:
            return write ? Cli_ABWrite(client, a.number, amount, data) : Cli_ABRead(client, a.number, amount, data);
        case s7::Area::TM:
            return write ? Cli_TMWrite(client, a.number, amount, data) : Cli_TMRead(client, a.number, amount, data);
        case s7::Area::CT:
            return write ? Cli_CTWrite(client, a.number, amount, data) : Cli_CTRead(client, a.number, amount, data);
    }
    return -1;
}

// False for a null client, and also when the query itself fails, so a doubtful link is treated as
// lost.
bool stillConnected(S7Object client) {
    int connected = 0;
    return client && Cli_GetConnected(client, &connected) == 0 && connected != 0;
}

}  // namespace

S7Params S7Params::fromSettings(const DeviceSettings& s) {
    S7Params p;
    p.readAddress(s);
    p.rack = s.number("RACK");
    p.slot = s.number("SLOT");
    return p;
}

// With the default poll period of 100 ms the polling loop waits max(100, 1000) = 1000 ms after a
// failed attempt and 100 ms while connected. A single-block read within that second returns -1
// without trying to connect.
SiemensS7Device::SiemensS7Device(std::string id, S7Params params, DeviceContext context)
    : PollingDevice(std::move(id), std::move(context)), params_(std::move(params)) {
    // A dead PLC is tried again once a second, not on every poll.
    setReconnectPause(std::chrono::milliseconds(1000));
}

SiemensS7Device::~SiemensS7Device() { shutdown(); }

std::shared_ptr<IDevice> SiemensS7Device::create(const std::string& id, const DeviceSettings& settings,
                                                 const DeviceContext& context) {
    return std::make_shared<SiemensS7Device>(id, S7Params::fromSettings(settings), context);
}

int SiemensS7Device::getDataTypeSize(int type) const { return s7::typeSize(type); }

IoResult SiemensS7Device::openLink(bool quiet) {
    if (!quiet) {
        VLOG_INFO << "S7 Connecting to: " << params_.ip << " Rack: " << params_.rack << " Slot: " << params_.slot;
    }
    // Connected outside the handle lock: a write pass meanwhile fails at once.
    S7Object client = Cli_Create();
    // Cli_SetParam reads each value through an untyped pointer, so the variables must have the
    // width named in the parameter (u16, i32). They are set before connecting because the
    // connection attempt already uses them.
    uint16_t port = static_cast<uint16_t>(effectivePort());
    int32_t connectTimeout = kConnectTimeoutMs, requestTimeout = kRequestTimeoutMs;
    Cli_SetParam(client, p_u16_RemotePort, &port);
    Cli_SetParam(client, p_i32_PingTimeout, &connectTimeout);
    Cli_SetParam(client, p_i32_RecvTimeout, &requestTimeout);
    Cli_SetParam(client, p_i32_SendTimeout, &requestTimeout);
    if (Cli_ConnectTo(client, params_.ip.c_str(), params_.rack, params_.slot) != 0) {
        // This client was never stored in client_, so closeLink() would not free it. The error
        // text has no part that varies between attempts, which lets the runtime recognise a
        // repeated failure as the same one.
        Cli_Destroy(&client);
        return IoResult::lost("Siemens S7 connection failed to  " + params_.ip + ":" + std::to_string(params_.port) +
                              " Error: 1");
    }
    // The handle mutex is not recursive: openLink() must be entered without it, while closeLink()
    // relies on it being held here.
    auto lock = lockHandle();
    closeLink();
    client_ = client;
    return IoResult::ok();
}

// Clearing client_ makes a repeated call harmless, and it happens repeatedly: the runtime closes
// before each open, on a lost link and at shutdown.
void SiemensS7Device::closeLink() {
    if (client_) {
        S7Object client = client_;
        Cli_Disconnect(client);
        Cli_Destroy(&client);
        client_ = 0;
    }
}

IoResult SiemensS7Device::readBlock(const PolledBlock& polled, BlockBuffer& scratch) {
    const DataBlock& block = *polled.block;
    const std::string db = block.getDb();
    std::string why;
    auto address = s7::parseAddress(db, &why);
    // The address is checked before the handle, so a wrong setting counts as refused and does not
    // cost the connection.
    if (!address) return IoResult::refused("S7 Reading error to " + db + " Result code: " + why);
    const s7::Transfer t = s7::transferFor(address->area, block.getSize());
    if (t.amount <= 0) return IoResult::skipped();
    // The handle can vanish during a pass, since the runtime frees the lock between blocks and
    // another thread may disconnect.
    if (!client_) return IoResult::lost("S7 Reading error to " + db + " Result code: not connected");
    // The buffer is reused from block to block; sizing and zeroing it here keeps bytes of the
    // previous block out of this one.
    scratch.bytes.assign(t.bytes, 0);
    int rc = transfer(client_, false, *address, block.getStartAddress(), t.amount, scratch.bytes.data());
    if (rc != 0) {
        std::string text = "S7 Reading error to " + db + " Result code: " + std::to_string(rc);
        // With the connection still open the PLC refused this block only.
        return stillConnected(client_) ? IoResult::refused(text) : IoResult::lost(text);
    }
    return IoResult::ok();
}

// Every item is stored even after a change has been found; a true result makes the runtime mark
// the block modified.
bool SiemensS7Device::storeBlock(const PolledBlock& polled, const BlockBuffer& scratch) {
    bool changed = false;
    s7::decodeEachItem(specsOf(polled.items), scratch.bytes.data(), scratch.bytes.size(),
                       [&](size_t i, const std::vector<uint8_t>& image) {
                           if (polled.items[i]->setRaw(image)) changed = true;
                       });
    return changed;
}

void SiemensS7Device::encodeBlock(const DataBlock& block, BlockBuffer& image) {
    auto address = s7::parseAddress(block.getDb());
    if (!address) {
        // The image object is reused and compared with the last refused one, so leftover bytes of
        // another block would make equal attempts look different and defeat the 5 s wait. The
        // count of -1 is a marker only: writeBlock() parses the address again and reports the
        // reason.
        image.bytes.clear();
        image.count = -1;
        return;
    }
    // Specs and raw values both come from this one list, so they stay aligned by index.
    const auto items = block.getItems();
    std::vector<std::vector<uint8_t>> raws;
    raws.reserve(items.size());
    for (const auto& item : items) raws.push_back(item->getRaw());
    const s7::Transfer t = s7::transferFor(address->area, block.getSize());
    image.bytes = s7::encodeItems(specsOf(items), raws, t.bytes);
    image.count = t.amount;
}

IoResult SiemensS7Device::writeBlock(const DataBlock& block, const BlockBuffer& image) {
    const std::string db = block.getDb();
    std::string why;
    auto address = s7::parseAddress(db, &why);
    if (!address) return IoResult::refused("S7 Writing error to " + db + " Result code: " + why);
    // Data block 0 does not exist; byte 0 of the other areas, timer 0 and counter 0 do.
    if (address->area == s7::Area::DB && address->number == 0)
        return IoResult::refused("S7 Writing invalid DB number: " + db);
    // Refused, not skipped as in readBlock(): writeRegisters() drops the connection on any failure
    // other than Refused. The block stays modified and the same image is tried again after 5 s.
    if (image.count <= 0) return IoResult::refused("S7 Writing error to " + db + " Result code: nothing to write");
    if (!client_) return IoResult::lost("S7 Writing error to " + db + " Result code: not connected");
    std::vector<uint8_t> bytes = image.bytes;  // Snap7 takes a writable pointer
    int rc = transfer(client_, true, *address, block.getStartAddress(), image.count, bytes.data());
    if (rc != 0) {
        std::string text = "S7 Writing error to " + db + " Result code: " + std::to_string(rc);
        // Refused makes the runtime remember this image and keep the link; lost makes it close the
        // handle, so that a later read pass reconnects.
        return stillConnected(client_) ? IoResult::refused(text) : IoResult::lost(text);
    }
    return IoResult::ok();
}

}  // namespace vexo
