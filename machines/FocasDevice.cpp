#include "machines/FocasDevice.h"

#include "core/Log.h"
#include "data/Data.h"
#include "data/DataBlock.h"
#include "data/DataManager.h"

namespace vexo {

namespace focas = platform::focas;

FocasDevice::FocasDevice(std::string deviceId, ConnectionParams params)
    : FocasDevice(deviceId, params, focas::selectFocasBackend(params.simulated)) {}

FocasDevice::FocasDevice(std::string deviceId, ConnectionParams params, focas::FocasBackend backend)
    : IDeviceTCP(std::move(deviceId), std::move(params)),
      library_(std::move(backend.library)),
      unavailable_(std::move(backend.error)) {
    if (!library_ && unavailable_.empty()) unavailable_ = "FOCAS library not available";
}

FocasDevice::~FocasDevice() {
    std::lock_guard<std::mutex> lock(handleMutex_);
    freeHandleLocked();
}

std::optional<FocasDevice::Items> FocasDevice::checkItems(const DataBlock& block) {
    Items items;
    struct Check {
        const char* name;
        int type;
        std::shared_ptr<Data>* slot;
    } checks[] = {
        {"AUTO", WORD, &items.aut},       {"RUN", WORD, &items.run},     {"EMERG", WORD, &items.emerg},
        {"BLOCK", WORD, &items.block},    {"COUNTER", DWORD, &items.counter},
    };
    for (const auto& c : checks) {
        auto item = block.getData(c.name);
        if (!item || item->getType() != c.type) {
            VLOG_ERROR << "FOCAS Device Invalid " << c.name << " DataType";
            return std::nullopt;
        }
        *c.slot = item;
    }
    return items;
}

bool FocasDevice::reportFailure(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(reportMutex_);
        if (inOutage_ && lastReported_ == text) return false;
        inOutage_ = true;
        lastReported_ = text;
    }
    VLOG_ERROR << text;
    setLastError(text);
    return true;
}

void FocasDevice::freeHandleLocked() {
    if (handle_ == 0 || !library_) return;
    if (library_->cnc_freelibhndl(handle_) != focas::EW_OK) {
        VLOG_ERROR << "Error to free FOCAS Device";
    }
    handle_ = 0;
}

void FocasDevice::disconnect() {
    {
        std::lock_guard<std::mutex> lock(handleMutex_);
        freeHandleLocked();
    }
    if (isConnected()) setConnected(false);
}

bool FocasDevice::openConnection() {
    {
        std::lock_guard<std::mutex> lock(handleMutex_);
        if (handle_ != 0) return true;
    }
    if (!library_) {
        // Reported as the device's status once; the gateway runs on without it.
        if (reportFailure(unavailable_)) setConnected(false);
        return false;
    }
    const bool quiet = inOutage();
    if (!quiet) {
        VLOG_INFO << "Connecting FOCAS Device...";
    }
    const auto& p = getConnectionParams();
    unsigned short port = p.port < 1 ? kDefaultPort : static_cast<unsigned short>(p.port);
    unsigned short handle = 0;
    short rc = library_->cnc_allclibhndl3(p.ip.c_str(), port, kConnectTimeoutSeconds, &handle);
    if (rc != focas::EW_OK) {
        if (reportFailure("Error connecting to FOCAS Device " + std::to_string(rc))) setConnected(false);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(handleMutex_);
        freeHandleLocked();
        handle_ = handle;
    }
    // While an outage is retried the device turns connected only with the first good
    // status read, so a control that accepts connections but does not answer does not
    // make the status go up and down on every pass.
    if (!quiet) markConnected();
    return true;
}

bool FocasDevice::inOutage() {
    std::lock_guard<std::mutex> lock(reportMutex_);
    return inOutage_;
}

void FocasDevice::markConnected() {
    {
        std::lock_guard<std::mutex> lock(reportMutex_);
        inOutage_ = false;
        lastReported_.clear();
    }
    setConnected(true);
    VLOG_INFO << "Connecting FOCAS Device done.";
}

bool FocasDevice::pollOnce(const std::shared_ptr<DataBlock>& block, const Items& items) {
    focas::ODBST status{};
    focas::ODBDY2 dynamic{};
    focas::IODBPRM params[3]{};
    focas::FocasLong numbers[3] = {6700, 6710, 6711};
    short statusRc, dynamicRc = focas::EW_OK, paramRc = focas::EW_OK;
    {
        std::lock_guard<std::mutex> lock(handleMutex_);
        if (handle_ == 0) {
            statusRc = focas::EW_HANDLE;
        } else {
            statusRc = library_->cnc_statinfo(handle_, &status);
            if (statusRc == focas::EW_OK) {
                dynamicRc = library_->cnc_rddynamic2(handle_, -1, static_cast<short>(sizeof(dynamic)), &dynamic);
                paramRc = library_->cnc_rdparam_ext(handle_, numbers, 3, params);
            }
        }
    }
    if (statusRc != focas::EW_OK) {
        reportFailure("FOCAS Device Reading CNC STATUS ERROR, closing connection...");
        disconnect();
        return false;
    }
    if (inOutage()) markConnected();
    bool changed = false;
    changed |= items.aut->setWord(static_cast<uint16_t>(status.aut));
    changed |= items.run->setWord(static_cast<uint16_t>(status.run));
    changed |= items.emerg->setWord(static_cast<uint16_t>(status.emergency));
    // A failed read leaves its item as it was: the record was not filled.
    if (dynamicRc == focas::EW_OK) {
        dynamicFailed_ = false;
        changed |= items.block->setWord(blockNumber(dynamic.seqnum));
    } else if (!dynamicFailed_) {
        dynamicFailed_ = true;
        VLOG_ERROR << "FOCAS Device Reading dynamic data ERROR " << dynamicRc << ", BLOCK kept";
    }
    if (paramRc == focas::EW_OK) {
        paramFailed_ = false;
        changed |= items.counter->setDWord(static_cast<uint32_t>(params[2].data[0].prm_val));
    } else if (!paramFailed_) {
        paramFailed_ = true;
        VLOG_ERROR << "FOCAS Device Reading parameter 6711 ERROR " << paramRc << ", COUNTER kept";
    }
    if (changed) block->setModified();
    notifyChanged(block);
    return true;
}

int FocasDevice::readRegisters(std::shared_ptr<DataBlock> block) {
    if (!block) block = DataManager::getInstance()->getDataBlockByNameAndDevice("FOCAS", getId());
    if (!block) {
        VLOG_DEBUG << "FocasDevice readRegisters NOT USED for " << getId();
        return -1;
    }
    auto items = checkItems(*block);
    if (!items) return 1;
    while (!isStopRequested()) {
        // A control that refuses or does not answer is tried again after the poll
        // period like any other pass, never at once.
        if (openConnection()) pollOnce(block, *items);
        if (pauseUnlessStopping(pollPeriod_)) break;
    }
    VLOG_DEBUG << "FOCAS Device Closed thread";
    disconnect();
    return 0;
}

}  // namespace vexo
