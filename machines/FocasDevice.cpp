/*
 * Polls a control through a library handle in two steps. readBlock makes the library calls and
 * packs the values, with the return codes of the optional reads, into scratch words; storeBlock
 * unpacks them into the items without touching the library. openLink obtains the handle that
 * readBlock and closeLink use, and a handle of 0 means there is no link. Without a library object
 * openLink fails with the stored text, so the handle stays 0.
 */
#include "machines/FocasDevice.h"

#include "core/Log.h"
#include "data/Data.h"
#include "data/DataBlock.h"
#include "machines/DeviceSettings.h"

namespace vexo {

namespace focas = platform::focas;

namespace {
// What readBlock leaves in the scratch words for storeBlock.
enum Word : size_t { kAut, kRun, kEmerg, kDynamicRc, kBlock, kParamRc, kCounterLow, kCounterHigh, kWords };
}  // namespace

FocasParams FocasParams::fromSettings(const DeviceSettings& s) {
    FocasParams p;
    p.readAddress(s);
    p.simulated = s.flag("SIMULATED");
    return p;
}

FocasDevice::FocasDevice(std::string deviceId, FocasParams params, DeviceContext context)
    : FocasDevice(std::move(deviceId), params, focas::selectFocasBackend(params.simulated), std::move(context)) {}

FocasDevice::FocasDevice(std::string deviceId, FocasParams params, focas::FocasBackend backend,
                         DeviceContext context)
    : CncDevice(std::move(deviceId), std::move(context),
                {"FOCAS", "FocasDevice readRegisters NOT USED for ", "FOCAS Device Closed thread"}),
      params_(std::move(params)),
      library_(std::move(backend.library)),
      unavailable_(std::move(backend.error)) {
    // A backend may come with neither a library nor a reason; the fallback text gives openLink
    // something to report in that case too.
    if (!library_ && unavailable_.empty()) unavailable_ = "FOCAS library not available";
}

// Must run here and not in a base destructor: by then the members and overrides of this class
// would already be gone.
FocasDevice::~FocasDevice() { shutdown(); }

std::shared_ptr<IDevice> FocasDevice::create(const std::string& id, const DeviceSettings& settings,
                                             const DeviceContext& context) {
    return std::make_shared<FocasDevice>(id, FocasParams::fromSettings(settings), context);
}

// takeItems gets the address of each pointer and fills it in; a false result discards the partly
// filled set. checkItems passes log as true, while storeBlock passes false so that an unusable
// block does not add a line on every poll.
std::optional<FocasDevice::Items> FocasDevice::findItems(const DataBlock& block, bool log) {
    Items items;
    if (!takeItems(block,
                   {{"AUTO", WORD, &items.aut},
                    {"RUN", WORD, &items.run},
                    {"EMERG", WORD, &items.emerg},
                    {"BLOCK", WORD, &items.block},
                    {"COUNTER", DWORD, &items.counter}},
                   "FOCAS Device", log))
        return std::nullopt;
    return items;
}

std::optional<FocasDevice::Items> FocasDevice::checkItems(const DataBlock& block) { return findItems(block, true); }

IoResult FocasDevice::openLink(bool quiet) {
    if (!library_) {
        // Reported as the device's status once per outage; the gateway runs on.
        if (!quiet) {
            VLOG_ERROR << unavailable_;
        }
        return IoResult::lost(unavailable_);
    }
    if (!quiet) {
        VLOG_INFO << "Connecting FOCAS Device...";
    }
    unsigned short port = params_.port < 1 ? kDefaultPort : static_cast<unsigned short>(params_.port);
    unsigned short handle = 0;
    short rc = library_->cnc_allclibhndl3(params_.ip.c_str(), port, kConnectTimeoutSeconds, &handle);
    if (rc != focas::EW_OK) {
        std::string text = "Error connecting to FOCAS Device " + std::to_string(rc);
        if (!quiet) {
            VLOG_ERROR << text;
        }
        return IoResult::lost(text);
    }
    // The connection attempt above can take the full timeout, so it works on a local handle and
    // the lock is held only for the assignment.
    auto lock = lockHandle();
    handle_ = handle;
    return IoResult::ok();
}

void FocasDevice::onConnected() { VLOG_INFO << "Connecting FOCAS Device done."; }

void FocasDevice::closeLink() {
    if (handle_ == 0 || !library_) return;
    if (library_->cnc_freelibhndl(handle_) != focas::EW_OK) {
        VLOG_ERROR << "Error to free FOCAS Device";
    }
    // Cleared even when the library could not free it, so a second call returns at the top and the
    // same handle is not freed twice.
    handle_ = 0;
}

IoResult FocasDevice::readBlock(const PolledBlock& polled, BlockBuffer& scratch) {
    if (!isOwnBlock(*polled.block)) return IoResult::skipped();
    static const std::string statusError = "FOCAS Device Reading CNC STATUS ERROR, closing connection...";
    if (handle_ == 0) return IoResult::lost(statusError);
    focas::ODBST status{};
    // Of the three reads, only this one ends the link when it fails. The other two hand their
    // return codes to storeBlock, which decides item by item.
    if (library_->cnc_statinfo(handle_, &status) != focas::EW_OK) return IoResult::lost(statusError);
    focas::ODBDY2 dynamic{};
    short dynamicRc = library_->cnc_rddynamic2(handle_, -1, static_cast<short>(sizeof(dynamic)), &dynamic);
    focas::IODBPRM params[3]{};
    // The order matters: index 2 of params belongs to 6711, which is the counter used below. The
    // count of 3 has to match both arrays.
    focas::FocasLong numbers[3] = {6700, 6710, 6711};
    short paramRc = library_->cnc_rdparam_ext(handle_, numbers, 3, params);
    // Unsigned, so the split into two words is plain bit work: 70000 (0x11170) becomes low 4464
    // and high 1, and storeBlock joins them as 4464 + 65536. After a failed read the value means
    // nothing, and the return code keeps it from being stored.
    uint32_t counter = static_cast<uint32_t>(params[2].data[0].prm_val);
    scratch.words.assign(kWords, 0);
    scratch.words[kAut] = static_cast<uint16_t>(status.aut);
    scratch.words[kRun] = static_cast<uint16_t>(status.run);
    scratch.words[kEmerg] = static_cast<uint16_t>(status.emergency);
    // Return codes are signed but the scratch words are not. The cast keeps the bits, so -8
    // travels as 65528 and is -8 again once storeBlock casts it back to short.
    scratch.words[kDynamicRc] = static_cast<uint16_t>(dynamicRc);
    scratch.words[kBlock] = blockNumber(dynamic.seqnum);
    scratch.words[kParamRc] = static_cast<uint16_t>(paramRc);
    scratch.words[kCounterLow] = static_cast<uint16_t>(counter & 0xFFFF);
    scratch.words[kCounterHigh] = static_cast<uint16_t>(counter >> 16);
    return IoResult::ok();
}

bool FocasDevice::storeBlock(const PolledBlock& polled, const BlockBuffer& scratch) {
    auto items = findItems(*polled.block, false);
    // The size check protects the indexing below from a scratch buffer that readBlock has not
    // filled.
    if (!items || scratch.words.size() != kWords) return false;
    const auto& w = scratch.words;
    bool changed = false;
    // With |= each setWord runs whatever changed already holds; a short-circuiting || would skip
    // the remaining items after the first change.
    changed |= items->aut->setWord(w[kAut]);
    changed |= items->run->setWord(w[kRun]);
    changed |= items->emerg->setWord(w[kEmerg]);
    // A failed read leaves its item as it was: the record was not filled.
    const short dynamicRc = static_cast<short>(w[kDynamicRc]);
    if (dynamicRc == focas::EW_OK) {
        dynamicFailed_ = false;
        changed |= items->block->setWord(w[kBlock]);
    } else if (!dynamicFailed_) {
        dynamicFailed_ = true;
        VLOG_ERROR << "FOCAS Device Reading dynamic data ERROR " << dynamicRc << ", BLOCK kept";
    }
    const short paramRc = static_cast<short>(w[kParamRc]);
    if (paramRc == focas::EW_OK) {
        paramFailed_ = false;
        changed |= items->counter->setDWord(static_cast<uint32_t>(w[kCounterLow]) |
                                            (static_cast<uint32_t>(w[kCounterHigh]) << 16));
    } else if (!paramFailed_) {
        paramFailed_ = true;
        VLOG_ERROR << "FOCAS Device Reading parameter 6711 ERROR " << paramRc << ", COUNTER kept";
    }
    return changed;
}

}  // namespace vexo
