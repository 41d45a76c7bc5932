#include "machines/ModBusDevice.h"

#include <modbus.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/Log.h"
#include "core/SerialPort.h"
#include "core/StringUtils.h"
#include "data/Data.h"
#include "data/DataBlock.h"
#include "machines/DeviceSettings.h"
#include "machines/WordLayout.h"

namespace vexo {

namespace {

int dbNumber(const DataBlock& block) { return stringToInt(block.getDb(), "MODBUS Get DB Number"); }

std::string libraryError(int err) { return modbus_strerror(err); }

// The server answered with a Modbus exception, or the library refused the request
// before sending it: the link itself is sound.
bool isRefusal(int err) { return (err >= EMBXILFUN && err <= EMBXGTAR) || err == EMBMDATA; }

// "COM<n>" names the serial port n; anything else is a device path.
std::string serialPath(const std::string& address) {
    if (address.rfind("COM", 0) == 0 && address.size() > 3) {
        int n = 0;
        for (size_t i = 3; i < address.size(); ++i) {
            if (address[i] < '0' || address[i] > '9' || n > 1000) return address;
            n = n * 10 + (address[i] - '0');
        }
        if (n >= 1) return comDevicePath(n - 1);
    }
    return address;
}

}  // namespace

ModbusParams ModbusParams::fromSettings(const DeviceSettings& s) {
    ModbusParams p;
    p.readAddress(s);
    p.slot = s.number("SLOT");
    return p;
}

ModBusDevice::ModBusDevice(std::string deviceId, ModbusParams params, DeviceContext context)
    : PollingDevice(std::move(deviceId), std::move(context)), params_(std::move(params)) {}

ModBusDevice::~ModBusDevice() { shutdown(); }

std::shared_ptr<IDevice> ModBusDevice::create(const std::string& id, const DeviceSettings& settings,
                                              const DeviceContext& context) {
    return std::make_shared<ModBusDevice>(id, ModbusParams::fromSettings(settings), context);
}

void ModBusDevice::closeLink() {
    if (ctx_) {
        modbus_close(ctx_);
        modbus_free(ctx_);
        ctx_ = nullptr;
    }
}

int ModBusDevice::getDataTypeSize(int type) const { return wordsPerValue(type); }

int ModBusDevice::itemSpan(int type, int count) {
    if (type == INTERNAL_VARIABLE) return 0;  // takes no place in the device
    return wordsPerValue(type) * std::max(count, 1) + (type == STRING ? 2 : 0);
}

ModBusDevice::Transport ModBusDevice::chooseTransport(const ModbusParams& params) {
    Transport t;
    t.rtu = params.ip.rfind("/dev/tty", 0) == 0 || params.ip.rfind("COM", 0) == 0;
    if (t.rtu) {
        t.address = serialPath(params.ip);
        t.portOrBaud = params.port < 1 ? 115200 : params.port;
    } else {
        t.address = params.ip;
        t.portOrBaud = params.port < 1 ? 502 : params.port;
    }
    t.unitId = params.slot < 1 ? 1 : params.slot;
    return t;
}

void ModBusDevice::imageFromRegisters(int type, int bitEndian, int count, const uint16_t* regs, int total,
                                      int offset, std::vector<uint8_t>& image) {
    auto lo = [](uint16_t r) { return static_cast<uint8_t>(r & 0xFF); };
    auto hi = [](uint16_t r) { return static_cast<uint8_t>(r >> 8); };
    image.clear();
    switch (type) {
        case BOOL:
        case BYTE:
            if (offset < total) image.push_back(lo(regs[offset]));
            return;
        case WORD:
        case INT:
        case DATE:
            if (offset < total) {
                image.push_back(lo(regs[offset]));
                image.push_back(hi(regs[offset]));
            }
            return;
        case DWORD:  // the first register is the high word
        case TIME:
        case TIME_OF_DAY:
            if (offset + 1 < total) {
                image.push_back(lo(regs[offset + 1]));
                image.push_back(hi(regs[offset + 1]));
                image.push_back(lo(regs[offset]));
                image.push_back(hi(regs[offset]));
            }
            return;
        case ARRAY: {  // one element per register, from the item's own first register
            int n = std::min(std::max(count, 1), total - offset);
            for (int i = 0; i < n; ++i) {
                uint16_t r = regs[offset + i];
                if (bitEndian == 0) {
                    image.push_back(hi(r));
                    image.push_back(lo(r));
                } else {
                    image.push_back(lo(r));
                    image.push_back(hi(r));
                }
            }
            return;
        }
        default:
            return;
    }
}

std::vector<uint8_t> ModBusDevice::imageFromRegisters(int type, int bitEndian, int count, const uint16_t* regs,
                                                      int total, int offset) {
    std::vector<uint8_t> image;
    imageFromRegisters(type, bitEndian, count, regs, total, offset, image);
    return image;
}

std::vector<uint16_t> ModBusDevice::registersFromImage(int type, const std::vector<uint8_t>& raw) {
    switch (type) {
        case BOOL:
        case BYTE:
            return {static_cast<uint16_t>(raw.size() == 1 ? raw[0] : 0)};
        case WORD:
        case INT:
        case DATE:
            return {static_cast<uint16_t>(raw.size() == 2 ? (raw[0] | (raw[1] << 8)) : 0)};
        case DWORD:
        case TIME:
        case TIME_OF_DAY: {
            if (raw.size() != 4) return {0, 0};
            uint32_t v =
                uint32_t(raw[0]) | (uint32_t(raw[1]) << 8) | (uint32_t(raw[2]) << 16) | (uint32_t(raw[3]) << 24);
            return {static_cast<uint16_t>(v >> 16), static_cast<uint16_t>(v & 0xFFFF)};
        }
        default:
            return {};
    }
}

IoResult ModBusDevice::openLink(bool quiet) {
    const Transport t = chooseTransport(params_);
    const std::string& address = params_.ip;
    // The new context is opened outside the handle lock: a connection attempt to a dead
    // host may take the whole time-out, and a write pass meanwhile must fail at once
    // (no context) instead of waiting for it.
    int err = 0;
    modbus_t* ctx;
    if (t.rtu) {
        if (!quiet) {
            VLOG_INFO << "MODBUS Connecting to RTU : " << address << " Port: " << t.portOrBaud;
        }
        ctx = modbus_new_rtu(t.address.c_str(), t.portOrBaud, 'N', 8, 1);
    } else {
        if (!quiet) {
            VLOG_INFO << "MODBUS Connecting to TCP : " << address << " Port: " << t.portOrBaud;
        }
        ctx = modbus_new_tcp_pi(address.c_str(), std::to_string(t.portOrBaud).c_str());
    }
    if (!ctx) {
        err = errno;
    } else {
        // The runtime does the recovery: a failed request releases the context and the
        // next pass reconnects. libmodbus's own link and protocol recovery would add a
        // sleep of one more response time-out to every failure.
        modbus_set_error_recovery(ctx, MODBUS_ERROR_RECOVERY_NONE);
        modbus_set_slave(ctx, t.unitId);
        modbus_get_response_timeout(ctx, &timeoutSec_, &timeoutUsec_);
        if (!quiet) {
            VLOG_INFO << "MODBUS TIMEOUT " << timeoutSec_ << " - " << timeoutUsec_;
        }
        modbus_set_response_timeout(ctx, 1, 0);
        if (modbus_connect(ctx) == -1) {
            err = errno;
            modbus_free(ctx);
            ctx = nullptr;
        }
    }
    if (!ctx) {
        return IoResult::lost("MODBUS connection failed to  " + address + ":" + std::to_string(params_.port) +
                              " Error: " + libraryError(err));
    }
    auto lock = lockHandle();
    closeLink();  // not expected: only the polling thread opens
    ctx_ = ctx;
    return IoResult::ok();
}

void ModBusDevice::onNoBlocks() { VLOG_INFO << "MODBUS not used because we don't have any datablock " << getId(); }
void ModBusDevice::onLoopStart() { VLOG_INFO << "MODBUS Starting Thread for device " << getId(); }
void ModBusDevice::onLoopEnd() { VLOG_INFO << "MODBUS Thread closed for device " << getId(); }
void ModBusDevice::onConnected() { VLOG_INFO << "MODBUS connected"; }

namespace {
IoResult requestFailed(const char* what, int err) {
    std::string text = std::string("MODBUS ") + what + " error: " + libraryError(err);
    // The server answered with a Modbus exception, or the library refused the request
    // before sending it: the link itself is sound.
    if (isRefusal(err)) return IoResult::refused(std::move(text));
    return IoResult::lost(std::move(text));
}
}  // namespace

IoResult ModBusDevice::readBlock(const PolledBlock& polled, BlockBuffer& scratch) {
    const int size = polled.block->getSize();
    if (size <= 0) return IoResult::skipped();  // no item takes a register: nothing to ask for
    if (!ctx_) return requestFailed("readRegisters", EINVAL);
    scratch.words.resize(static_cast<size_t>(size));
    const int rc = modbus_read_registers(ctx_, dbNumber(*polled.block), size, scratch.words.data());
    if (rc == -1) return requestFailed("readRegisters", errno);
    scratch.count = rc;
    return IoResult::ok();
}

bool ModBusDevice::storeBlock(const PolledBlock& polled, const BlockBuffer& scratch) {
    thread_local std::vector<uint8_t> image;
    bool changed = false;
    int offset = 0;
    for (const auto& item : polled.items) {
        const int type = item->getType();
        const int count = item->getCount();
        imageFromRegisters(type, item->getBitEndian(), count, scratch.words.data(), scratch.count, offset, image);
        if (item->setRaw(image)) changed = true;
        offset += itemSpan(type, count);
    }
    return changed;
}

void ModBusDevice::encodeBlock(const DataBlock& block, BlockBuffer& image) {
    // Lay the items out exactly as a read does; positions no item writes stay out of
    // the requests (bytes[i] 0), so the write never sends a register it did not build.
    const int size = std::max(block.getSize(), 0);
    image.words.assign(static_cast<size_t>(size), 0);
    image.bytes.assign(static_cast<size_t>(size), 0);
    int offset = 0;
    for (const auto& item : block.getItems()) {
        const int type = item->getType();
        auto values = registersFromImage(type, item->getRaw());
        for (size_t i = 0; i < values.size(); ++i) {
            if (offset + int(i) < size) {
                image.words[offset + i] = values[i];
                image.bytes[offset + i] = 1;
            }
        }
        offset += itemSpan(type, item->getCount());
    }
}

IoResult ModBusDevice::writeBlock(const DataBlock& block, const BlockBuffer& image) {
    const int start = dbNumber(block);
    const size_t n = image.words.size();
    size_t i = 0;
    while (i < n) {
        if (!image.bytes[i]) {
            ++i;
            continue;
        }
        const size_t first = i;
        while (i < n && image.bytes[i]) ++i;
        const int length = int(i - first);
        if (!ctx_) return requestFailed("writeRegisters", EINVAL);
        const int rc = modbus_write_registers(ctx_, start + int(first), length, image.words.data() + first);
        if (rc == -1) return requestFailed("writeRegisters", errno);
        if (rc != length) return IoResult::lost("MODBUS writeRegisters error: " + libraryError(EMBBADDATA));
    }
    return IoResult::ok();
}

}  // namespace vexo
