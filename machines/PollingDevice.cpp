#include "machines/PollingDevice.h"

#include <algorithm>

#include "core/ConfigManager.h"
#include "core/Log.h"
#include "data/DataBlock.h"
#include "data/DataManager.h"

namespace vexo {

PollingDevice::PollingDevice(std::string deviceId, DeviceContext context)
    : IDeviceTCP(std::move(deviceId), ConnectionParams{}), context_(std::move(context)) {
    if (context_.clock) setClock(context_.clock);
}

PollingDevice::~PollingDevice() = default;

void PollingDevice::shutdown() {
    // A device closed by DeviceManager has reported its state already; a destructor
    // running during process teardown must not reach the queues any more.
    if (isConnected()) {
        disconnect();
    } else {
        releaseContext();
    }
}

void PollingDevice::disconnect() {
    releaseContext();
    setConnected(false);
}

void PollingDevice::releaseContext() {
    std::lock_guard<std::mutex> open(openMutex_);
    std::lock_guard<std::mutex> lock(handleMutex_);
    closeLink();
}

void PollingDevice::dropConnection(bool newFailure) {
    awaitingRead_ = false;
    {
        std::lock_guard<std::mutex> lock(handleMutex_);
        closeLink();
    }
    if (isConnected() || newFailure) setConnected(false);
}

int PollingDevice::openConnection() {
    std::lock_guard<std::mutex> open(openMutex_);
    {
        std::lock_guard<std::mutex> lock(handleMutex_);
        closeLink();
    }
    // While a failure is being retried, the attempts stay silent.
    IoResult r = openLink(outage_.inOutage());
    openFailed_ = !r.isOk();
    if (openFailed_) lastFailedOpen_ = now();
    if (!r.isOk()) {
        setLastError(r.text);
        sendDebugMessage(r.text);
        dropConnection(outage_.first(r.text));
        return -1;
    }
    if (confirmByRead_ && outage_.inOutage()) {
        // The outage ends with the first block read through the new link.
        awaitingRead_ = true;
        return 0;
    }
    markUp();
    return 0;
}

void PollingDevice::markUp() {
    awaitingRead_ = false;
    outage_.clear();
    sendDebugMessage("");
    onConnected();
    setConnected(true);
}

std::vector<PolledBlock> PollingDevice::withItems(const std::vector<std::shared_ptr<DataBlock>>& blocks) {
    std::vector<PolledBlock> polled;
    polled.reserve(blocks.size());
    for (const auto& block : blocks)
        if (block) polled.push_back({block, block->getItems()});
    return polled;
}

int PollingDevice::readRegisters(std::shared_ptr<DataBlock> block) {
    if (block) {
        // One block on request: a read of that block, never a second polling loop. On
        // the read pass every block of every pass comes here: a refused connect is tried
        // again only after the reconnect pause, not once per block.
        if (!isConnected()) {
            std::lock_guard<std::mutex> open(openMutex_);
            if (openFailed_ && now() - lastFailedOpen_ < reconnectPause_) return -1;
        }
        pollOnce({block});
        return isConnected() ? 0 : -1;
    }
    auto blocks = context_.data->getDataBlocksByDevice(getId());
    if (blocks.empty()) {
        onNoBlocks();
        return 0;
    }
    onLoopStart();
    // The blocks and their items are taken once for the life of the thread (items are
    // only added while the settings are read, before the thread starts).
    std::vector<PolledBlock> polled = withItems(blocks);
    while (!isStopRequested()) {
        poll(polled, true);
        auto pause = pollPeriod_;
        // A failed connection attempt waits at least the reconnect pause, so a refused
        // connect never turns into a busy loop whatever the poll period.
        if (!isConnected()) pause = std::max(pause, reconnectPause_);
        if (pauseUnlessStopping(pause)) break;
    }
    onLoopEnd();
    return 0;
}

void PollingDevice::pollOnce(const std::vector<std::shared_ptr<DataBlock>>& blocks) {
    std::vector<PolledBlock> polled = withItems(blocks);
    poll(polled, false);
}

void PollingDevice::poll(std::vector<PolledBlock>& blocks, bool stoppable) {
    // A failed attempt has been reported already: the reads of this pass would only
    // fail again on the missing connection.
    if (!isConnected() && !awaitingRead_ && openConnection() != 0) return;
    thread_local BlockBuffer scratch;
    int mode = -1;  // read once per pass, when a writable block needs it
    for (const auto& polled : blocks) {
        if (stoppable && isStopRequested()) return;
        const auto& block = polled.block;
        // The read permission of the data memory's read pass. Otherwise a poll would
        // store the machine's old values over the ones an expression or the server has
        // just set, and the write would send those.
        const int writable = block->getWritable();
        if (writable == 1 && mode < 0) mode = context_.config->getMode();
        if (!DataManager::readPermitted(writable, mode)) continue;
        IoResult r;
        {
            std::lock_guard<std::mutex> lock(handleMutex_);
            r = readBlock(polled, scratch);
        }
        if (r.status == IoStatus::Skipped) continue;
        if (!r.isOk()) {
            setLastError(r.text);
            const bool first = outage_.first(r.text);
            if (first) {
                VLOG_ERROR << r.text;
            }
            sendDebugMessage(r.text);
            // A block the machine refuses says nothing about the connection: dropping
            // it would make the device reconnect, and report itself down and up again,
            // on every pass for as long as the settings are wrong. The block keeps its
            // values and the next block is read.
            if (r.status == IoStatus::Refused) continue;
            dropConnection(first);
            // The connection is gone: the other blocks would only fail on the missing
            // handle and hide the real cause; the next pass reconnects.
            break;
        }
        if (awaitingRead_) markUp();
        if (storeBlock(polled, scratch)) block->setModified();
        notifyChanged(block);
    }
}

int PollingDevice::writeRegisters(std::shared_ptr<DataBlock> block) {
    if (!block) return 1;
    std::lock_guard<std::mutex> writeLock(writeMutex_);
    encodeBlock(*block, writeImage_);
    auto refused = refusedWrites_.find(block->getId());
    if (refused != refusedWrites_.end() && refused->second.image == writeImage_ &&
        now() - refused->second.at < kRefusedWriteRetry)
        return 1;
    IoResult r;
    {
        std::lock_guard<std::mutex> lock(handleMutex_);
        r = writeBlock(*block, writeImage_);
    }
    if (!r.isOk()) {
        const bool first = outage_.first(r.text);
        if (first) {
            VLOG_ERROR << r.text;
        }
        if (r.status == IoStatus::Refused) {
            // The machine refused the values: the link is sound and stays. The block
            // stays modified, and the same values are offered again only after a
            // while, not on every write pass.
            refusedWrites_[block->getId()] = RefusedWrite{writeImage_, now()};
            return 1;
        }
        dropConnection(first);
        return 1;
    }
    refusedWrites_.erase(block->getId());
    block->clearModified();
    return 0;
}

}  // namespace vexo
