#include "machines/ModBusDevice.h"

#include <modbus.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/ConfigManager.h"
#include "core/Log.h"
#include "core/SerialPort.h"
#include "core/StringUtils.h"
#include "data/DataBlock.h"
#include "data/DataManager.h"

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

ModBusDevice::ModBusDevice(std::string deviceId, ConnectionParams params)
    : IDeviceTCP(std::move(deviceId), std::move(params)) {}

ModBusDevice::~ModBusDevice() {
    // A device closed by DeviceManager has reported its state already; a destructor
    // running during process teardown must not reach the queues any more.
    if (isConnected()) {
        disconnect();
    } else {
        releaseContext();
    }
}

int16_t ModBusDevice::connect() { return 0; }

void ModBusDevice::disconnect() {
    releaseContext();
    setConnected(false);
}

void ModBusDevice::releaseContext() {
    std::lock_guard<std::mutex> lock(ctxMutex_);
    if (ctx_) {
        modbus_close(ctx_);
        modbus_free(ctx_);
        ctx_ = nullptr;
    }
}

namespace {
// Registers per value of a DataType code.
int registersPerValue(int type) {
    switch (type) {
        case 3:   // DWORD
        case 8:   // TIME
        case 10:  // TIME_OF_DAY
            return 2;
        case 0:   // BOOL
        case 1:   // BYTE
        case 2:   // WORD
        case 4:   // INT
        case 9:   // DATE
        case 11:  // STRING
        case 12:  // ARRAY
            return 1;
        default:  // UINT, INT32, UINT32 and every code above ARRAY
            return 0;
    }
}
}  // namespace

int ModBusDevice::getDataTypeSize(int type) const { return registersPerValue(type); }

int ModBusDevice::itemSpan(int type, int count) {
    if (type == 13) return 0;  // INTERNAL_VARIABLE takes no place in the device
    return registersPerValue(type) * std::max(count, 1) + (type == 11 ? 2 : 0);
}

ModBusDevice::Transport ModBusDevice::chooseTransport(const ConnectionParams& params) {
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
        case 0:  // BOOL
        case 1:  // BYTE
            if (offset < total) image.push_back(lo(regs[offset]));
            return;
        case 2:  // WORD
        case 4:  // INT
        case 9:  // DATE
            if (offset < total) {
                image.push_back(lo(regs[offset]));
                image.push_back(hi(regs[offset]));
            }
            return;
        case 3:   // DWORD: the first register is the high word
        case 8:   // TIME
        case 10:  // TIME_OF_DAY
            if (offset + 1 < total) {
                image.push_back(lo(regs[offset + 1]));
                image.push_back(hi(regs[offset + 1]));
                image.push_back(lo(regs[offset]));
                image.push_back(hi(regs[offset]));
            }
            return;
        case 12: {  // ARRAY: one element per register, from the item's own first register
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
        case 0:  // BOOL
        case 1:  // BYTE
            return {static_cast<uint16_t>(raw.size() == 1 ? raw[0] : 0)};
        case 2:  // WORD
        case 4:  // INT
        case 9:  // DATE
            return {static_cast<uint16_t>(raw.size() == 2 ? (raw[0] | (raw[1] << 8)) : 0)};
        case 3:     // DWORD
        case 8:     // TIME
        case 10: {  // TIME_OF_DAY
            if (raw.size() != 4) return {0, 0};
            uint32_t v =
                uint32_t(raw[0]) | (uint32_t(raw[1]) << 8) | (uint32_t(raw[2]) << 16) | (uint32_t(raw[3]) << 24);
            return {static_cast<uint16_t>(v >> 16), static_cast<uint16_t>(v & 0xFFFF)};
        }
        default:
            return {};
    }
}

bool ModBusDevice::firstReport(const std::string& text) {
    std::lock_guard<std::mutex> lock(reportMutex_);
    if (std::find(reported_.begin(), reported_.end(), text) != reported_.end()) return false;
    reported_.push_back(text);
    return true;
}

void ModBusDevice::dropConnection(bool newFailure) {
    releaseContext();
    if (isConnected() || newFailure) setConnected(false);
}

int ModBusDevice::openConnection() {
    const Transport t = chooseTransport(connectionParams);
    const std::string& address = connectionParams.ip;
    // While a failure is being retried, the attempts stay silent.
    bool quiet;
    {
        std::lock_guard<std::mutex> lock(reportMutex_);
        quiet = !reported_.empty();
    }
    releaseContext();
    // The new context is opened outside the context mutex: a connection attempt to a
    // dead host may take the whole time-out, and a write pass meanwhile must fail at
    // once (no context) instead of waiting for it.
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
        // The device does its own recovery: a failed request releases the context and
        // the next pass reconnects. libmodbus's own link and protocol recovery would add
        // a sleep of one more response time-out to every failure.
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
    const bool ok = ctx != nullptr;
    if (ok) {
        std::lock_guard<std::mutex> lock(ctxMutex_);
        if (ctx_) {  // not expected: only the polling thread opens
            modbus_close(ctx_);
            modbus_free(ctx_);
        }
        ctx_ = ctx;
    }
    if (!ok) {
        std::string text = "MODBUS connection failed to  " + address + ":" + std::to_string(connectionParams.port) +
                           " Error: " + libraryError(err);
        setLastError(text);
        sendDebugMessage(text);
        dropConnection(firstReport(text));
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(reportMutex_);
        reported_.clear();
    }
    sendDebugMessage("");
    VLOG_INFO << "MODBUS connected";
    setConnected(true);
    return 0;
}

int ModBusDevice::readRegisters(std::shared_ptr<DataBlock>) {
    auto blocks = DataManager::getInstance()->getDataBlocksByDevice(getId());
    if (blocks.empty()) {
        VLOG_INFO << "MODBUS not used because we don't have any datablock " << getId();
        return 0;
    }
    VLOG_INFO << "MODBUS Starting Thread for device " << getId();
    // The blocks and their items are taken once for the life of the thread (items are
    // only added while the settings are read, before the thread starts).
    std::vector<PolledBlock> polled;
    for (const auto& block : blocks)
        if (block) polled.push_back({block, block->getItems()});
    while (!isStopRequested()) {
        poll(polled, true);
        if (pauseUnlessStopping(pollPeriod_)) break;
    }
    VLOG_INFO << "MODBUS Thread closed for device " << getId();
    return 0;
}

void ModBusDevice::pollOnce(const std::vector<std::shared_ptr<DataBlock>>& blocks) {
    std::vector<PolledBlock> polled;
    for (const auto& block : blocks)
        if (block) polled.push_back({block, block->getItems()});
    poll(polled, false);
}

void ModBusDevice::poll(const std::vector<PolledBlock>& blocks, bool stoppable) {
    // A failed attempt has been reported already: the reads of this pass would only
    // fail again on the missing connection.
    if (!isConnected() && openConnection() != 0) return;
    std::vector<uint16_t> regs;
    std::vector<uint8_t> image;
    int mode = -1;  // read once per pass, when a writable block needs it
    for (const auto& [block, items] : blocks) {
        if (stoppable && isStopRequested()) return;
        // The read permission of the data memory's read pass: a writable block is
        // read back only in publish mode 1, a block with any other write flag never.
        // Otherwise a poll would store the machine's old values over the ones an
        // expression or the server has just set, and the write would send those.
        const int writable = block->getWritable();
        if (writable == 1) {
            if (mode < 0) mode = ConfigManager::getInstance()->getMode();
            if (mode != 1) continue;
        } else if (writable != 0) {
            continue;
        }
        const int size = block->getSize();
        if (size <= 0) continue;  // no item takes a register: nothing to ask for
        const int start = dbNumber(*block);
        regs.assign(static_cast<size_t>(size), 0);
        int rc;
        int err = 0;
        {
            std::lock_guard<std::mutex> lock(ctxMutex_);
            if (!ctx_) {
                rc = -1;
                err = EINVAL;
            } else {
                rc = modbus_read_registers(ctx_, start, size, regs.data());
                if (rc == -1) err = errno;
            }
        }
        if (rc == -1) {
            std::string text = "MODBUS readRegisters error: " + libraryError(err);
            setLastError(text);
            bool first = firstReport(text);
            if (first) {
                VLOG_ERROR << text;
            }
            sendDebugMessage(text);
            // A block the server refuses (exception response) or that the library
            // refuses to ask for (more than 125 registers) says nothing about the
            // connection: dropping it would make the device reconnect, and report
            // itself down and up again, on every pass for as long as the settings are
            // wrong. The block keeps its values and the next block is read.
            if (isRefusal(err)) continue;
            dropConnection(first);
            // The connection is gone: the other blocks would only fail on the missing
            // context and hide the real cause; the next pass reconnects.
            break;
        }
        bool changed = false;
        int offset = 0;
        for (const auto& item : items) {
            const int type = item->getType();
            const int count = item->getCount();
            imageFromRegisters(type, item->getBitEndian(), count, regs.data(), rc, offset, image);
            if (item->setRaw(image)) changed = true;
            offset += itemSpan(type, count);
        }
        if (changed) block->setModified();
        notifyChanged(block);
    }
}

int ModBusDevice::writeRegisters(std::shared_ptr<DataBlock> block) {
    if (!isConnected()) connect();
    if (!block) return 1;
    std::lock_guard<std::mutex> writeLock(writeMutex_);
    const int size = block->getSize();
    // Lay the items out exactly as a read does; positions no item writes stay out of
    // the requests, so the write never sends a register it did not build.
    std::vector<std::optional<uint16_t>> layout(static_cast<size_t>(std::max(size, 0)));
    int offset = 0;
    for (const auto& item : block->getItems()) {
        const int type = item->getType();
        auto values = registersFromImage(type, item->getRaw());
        for (size_t i = 0; i < values.size(); ++i)
            if (offset + int(i) < size) layout[offset + i] = values[i];
        offset += itemSpan(type, item->getCount());
    }
    auto refused = refusedWrites_.find(block->getId());
    if (refused != refusedWrites_.end() && refused->second.layout == layout &&
        now() - refused->second.at < kRefusedWriteRetry)
        return 1;
    const int start = dbNumber(*block);
    size_t i = 0;
    std::vector<uint16_t> run;
    while (i < layout.size()) {
        if (!layout[i]) {
            ++i;
            continue;
        }
        size_t first = i;
        run.clear();
        while (i < layout.size() && layout[i]) run.push_back(*layout[i++]);
        int rc;
        int err = 0;
        {
            std::lock_guard<std::mutex> lock(ctxMutex_);
            if (!ctx_) {
                rc = -1;
                err = EINVAL;
            } else {
                rc = modbus_write_registers(ctx_, start + int(first), int(run.size()), run.data());
                if (rc == -1) err = errno;
            }
        }
        if (rc != int(run.size())) {
            std::string text = "MODBUS writeRegisters error: " + libraryError(rc == -1 ? err : EMBBADDATA);
            bool firstTime = firstReport(text);
            if (firstTime) {
                VLOG_ERROR << text;
            }
            if (rc == -1 && isRefusal(err)) {
                // The server refused the values: the link is sound and stays. The block
                // stays modified, and the same values are offered again only after a
                // while, not on every write pass.
                refusedWrites_[block->getId()] = RefusedWrite{layout, now()};
                return 1;
            }
            dropConnection(firstTime);
            return 1;
        }
    }
    refusedWrites_.erase(block->getId());
    block->clearModified();
    return 0;
}

}  // namespace vexo
