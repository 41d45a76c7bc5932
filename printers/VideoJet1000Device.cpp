/*
 * Polls a marking unit over TCP and logs what it answers. The main loop's tick() either tries to
 * reconnect or, once per poll period, has the link queue a status request; replies come back on
 * the I/O strand and end in the log without touching the data block. The device creates its block
 * and attaches its callbacks on the first connection attempt, and disconnect() undoes both until
 * connect() is called again. mutex_ covers the block pointer and the flags and is released before
 * calls into the link.
 */
#include "printers/VideoJet1000Device.h"

#include "core/Log.h"
#include "data/DataBlock.h"
#include "data/DataManager.h"
#include "printers/LabelPrinterDevice.h"

namespace vexo {

namespace {

const char* const kLabel = "VIDEOJET 1000";
const char* const kBlockName = "VJ1000";

}  // namespace

// ---------------------------------------------------------------- connection

VideoJet1000Link::VideoJet1000Link(std::string ip, int port, asio::io_context& io)
    : TcpPeripheral(kLabel, std::move(ip), port, io, false) {
    setOptions(defaultOptions());
}

TcpPeripheral::Options VideoJet1000Link::defaultOptions() {
    Options options;
    options.maxReceive = 4096;
    // Three periods of 5 s give 15000 ms. Each written request restarts the deadline, so a silent
    // unit polled every 5 s does not reach it.
    options.replyTimeout = 3 * std::chrono::duration_cast<std::chrono::milliseconds>(VideoJet1000Device::POLL_PERIOD);
    return options;
}

bool VideoJet1000Link::requestStatus() {
    // Only the main loop sends, so a reply can stop being awaited between this check
    // and the write, never start: such a late reply then arrives unawaited and is
    // logged all the same.
    const bool expectReply = !isAwaitingReply();
    const std::string request = VideoJet1000Device::STATUS_REQUEST;
    // Capturing this is sound because the queued entry and the handlers that run it live no longer
    // than the link they belong to. A second request goes out with expectReply false, since
    // startWrite would refuse it otherwise.
    return send(request, expectReply, [this, request](bool written) {
        if (written) logInfo(std::string(kLabel) + " WRITE=>" + request);
    });
}

std::string VideoJet1000Link::hexGroups(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 6);
    for (char c : bytes) {
        // Without the unsigned conversion a byte such as 0xe9 could be negative and index outside
        // digits. As it is, 0xe9 splits into 14 and 9 and gives "[0xe9]", the 6 characters
        // reserved per byte.
        const auto value = static_cast<unsigned char>(c);
        out += "[0x";
        out += digits[value >> 4];
        out += digits[value & 0x0f];
        out += ']';
    }
    return out;
}

std::size_t VideoJet1000Link::frameLength(const std::string& buffered) const {
    // Returns the whole buffer, not the position of the NUL: "OK", NUL, "xy" counts as one reply
    // of 5 bytes.
    return buffered.find('\0') == std::string::npos ? 0 : buffered.size();
}

void VideoJet1000Link::handleReply(const std::string& reply) {
    VLOG_DEBUG << "VIDEOJET RECV: " << reply << "HEX: " << hexGroups(reply);
}

void VideoJet1000Link::handleUnsolicited(const std::string& bytes) { handleReply(bytes); }

// ---------------------------------------------------------------- device

const std::string VideoJet1000Device::STATUS_REQUEST("\x02\x47\x41\x03", 4);

VideoJet1000Device::VideoJet1000Device(std::string id, ConnectionParams params, asio::io_context& io,
                                       std::shared_ptr<DataManager> data)
    : IDeviceTCP(std::move(id), params),
      link_(std::make_shared<VideoJet1000Link>(params.ip, params.port, io)),
      data_(data ? std::move(data) : DataManager::getInstance()) {}

// Pending handlers may keep the link alive beyond the device, so its callbacks are dropped here.
VideoJet1000Device::~VideoJet1000Device() { link_->shutdown(); }

std::shared_ptr<IDevice> VideoJet1000Device::create(const std::string& id, const DeviceSettings& settings,
                                                    const DeviceContext& context) {
    if (!context.io) return nullptr;
    auto device = std::make_shared<VideoJet1000Device>(id, connectionParamsFrom(settings), *context.io, context.data);
    if (context.clock) device->setClock(context.clock);
    return device;
}

// Called from connect() and reconnect() rather than the constructor, where shared_from_this() is
// not yet usable. The flag prevents repeated setup until disconnect() clears it.
void VideoJet1000Device::attach() {
    {
        std::lock_guard lock(mutex_);
        if (attached_) return;
        attached_ = true;
    }
    link_->setCallbacks(report_.callbacksFor(shared_from_this()));
}

void VideoJet1000Device::createDataBlocks() {
    auto block = std::make_shared<DataBlock>(kBlockName, kBlockName, kBlockName, 0, shared_from_this());
    block->addData("STATUS", 1, 1, 1, false, "", 1000, 1, "");
    data_->addDataBlock(block);
    std::lock_guard lock(mutex_);
    statusBlock_ = std::move(block);
}

int16_t VideoJet1000Device::connect() {
    bool missing;
    {
        std::lock_guard lock(mutex_);
        released_ = false;
        missing = !statusBlock_;
    }
    // Comes before the link connects, so that the first status reports reach the device.
    attach();
    if (missing) createDataBlocks();
    if (link_->getState() != TcpPeripheral::DISCONNECTED) return 0;
    if (link_->connect() != 0) {
        const std::string error = link_->getLastError();
        if (!error.empty()) setLastError(error);
        return -1;
    }
    return 0;
}

void VideoJet1000Device::reconnect() {
    bool missing;
    {
        std::lock_guard lock(mutex_);
        // After disconnect() the ticks and block accesses must not bring the connection back.
        if (released_) return;
        missing = !statusBlock_;
    }
    if (missing) {
        // The first attempt goes through connect() to create the block, and so does not look at
        // the retry pause.
        connect();
        return;
    }
    attach();
    link_->connectIfDisconnected();
}

void VideoJet1000Device::disconnect() {
    VLOG_INFO << kLabel << " Disconnected";
    report_.release(*this);
    // The unit's connection ends at once and reports nothing more to this device. The
    // block holds this device; dropping it here breaks that cycle.
    link_->shutdown();
    // Declared before the lock so that it is destroyed after the unlock: letting go of the block
    // may run destructors, which then do not run under mutex_.
    std::shared_ptr<DataBlock> block;
    std::lock_guard lock(mutex_);
    attached_ = false;
    released_ = true;
    block.swap(statusBlock_);
}

void VideoJet1000Device::tick() {
    const TimePoint t = now();
    // The first tick starts the period, so the first request follows at least 5 s later. The time
    // is not reset on reconnecting: after a 60 s outage the first connected tick polls at once.
    if (!lastPoll_) lastPoll_ = t;
    if (!isConnected() || link_->getState() != TcpPeripheral::CONNECTED) {
        reconnect();
        return;
    }
    if (t - *lastPoll_ < POLL_PERIOD) return;
    link_->requestStatus();
    lastPoll_ = now();
}

int VideoJet1000Device::readRegisters(std::shared_ptr<DataBlock> block) {
    if (!isConnected()) reconnect();
    if (!block) return -1;
    // Nothing is requested from the unit here; reading just announces the block as it stands.
    notifyChanged(block);
    return 0;
}

int VideoJet1000Device::writeRegisters(std::shared_ptr<DataBlock> block) {
    if (!isConnected()) reconnect();
    if (!block) return -1;
    // The unit takes nothing from the gateway.
    block->clearModified();
    return 0;
}

int VideoJet1000Device::getDataTypeSize(int type) const { return LabelPrinterDevice::printerDataTypeSize(type); }

// Null before the first connection attempt and after disconnect().
std::shared_ptr<DataBlock> VideoJet1000Device::getStatusBlock() const {
    std::lock_guard lock(mutex_);
    return statusBlock_;
}

}  // namespace vexo
