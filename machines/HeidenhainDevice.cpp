/*
 * Drives a control through a communications kit addressed by a port number. openLink claims that
 * port once, opens the serial or TCP link and logs in to INSPECT; each readBlock then logs in to
 * PLCDEBUG, reads three run-information texts, logs out and reads one PLC word. Values travel in
 * scratch words with a flag each, and storeBlock merges the flagged ones into the last known
 * values before setting the items. linkUp_ is set only at the end of a successful openLink, and
 * readBlock and closeLink depend on it.
 */
#include "machines/HeidenhainDevice.h"

#include <cstring>

#include "core/Log.h"
#include "core/StringUtils.h"
#include "data/Data.h"
#include "data/DataBlock.h"
#include "machines/DeviceSettings.h"

namespace vexo {

namespace lsv2 = platform::lsv2;

namespace {
// What readBlock leaves in the scratch words for storeBlock: each value with a flag
// telling whether it was read in this pass.
enum Word : size_t { kModeRead, kMode, kStatusRead, kStatus, kBlockRead, kBlock, kCounter, kWords };
}  // namespace

HeidenhainParams HeidenhainParams::fromSettings(const DeviceSettings& s) {
    HeidenhainParams p;
    p.readAddress(s);
    p.rack = s.number("RACK");
    p.simulated = s.flag("SIMULATED");
    return p;
}

HeidenhainDevice::HeidenhainDevice(std::string deviceId, HeidenhainParams params, DeviceContext context)
    : HeidenhainDevice(std::move(deviceId), params, lsv2::selectLsv2Backend(params.simulated), std::move(context)) {}

HeidenhainDevice::HeidenhainDevice(std::string deviceId, HeidenhainParams params, lsv2::Lsv2Backend backend,
                                   DeviceContext context)
    : CncDevice(std::move(deviceId), std::move(context),
                {"HEIDENHAIN", "HeidenhainDevice readRegisters NOT USED for ", "Heidenhain Device Closed thread"}),
      params_(std::move(params)),
      kit_(std::move(backend.kit)),
      unavailable_(std::move(backend.error)) {
    if (!kit_ && unavailable_.empty()) unavailable_ = "Heidenhain kit not available";
    // An exact comparison: "com" in lower case would be taken as a host name and opened over TCP.
    tcp_ = params_.ip != "COM";
}

// The order matters: the port number goes back to the pool only after shutdown, so another device
// cannot claim it while this one may still be using it. A port that was never claimed is not
// released.
HeidenhainDevice::~HeidenhainDevice() {
    shutdown();
    if (kitPort_) lsv2::KitPorts::release(*kitPort_);
}

std::shared_ptr<IDevice> HeidenhainDevice::create(const std::string& id, const DeviceSettings& settings,
                                                  const DeviceContext& context) {
    return std::make_shared<HeidenhainDevice>(id, HeidenhainParams::fromSettings(settings), context);
}

std::optional<HeidenhainDevice::Items> HeidenhainDevice::findItems(const DataBlock& block, bool log) {
    Items items;
    if (!takeItems(block,
                   {{"AUTO", WORD, &items.aut},
                    {"RUN", WORD, &items.run},
                    {"EMERG", WORD, &items.emerg},
                    {"BLOCK", WORD, &items.block}},
                   "Heidenhain Device", log))
        return std::nullopt;
    return items;
}

std::optional<HeidenhainDevice::Items> HeidenhainDevice::checkItems(const DataBlock& block) {
    return findItems(block, true);
}

// For "Automatic (2)" the string passed on is "2)", so the conversion also sees the closing
// bracket. A text ending in "(" gives an empty string, since substr accepts a start equal to the
// length.
int HeidenhainDevice::parseModeText(const std::string& text) {
    size_t open = text.find('(');
    // Everything after the "(": the number runs to the ")" whatever its length.
    std::string number = open == std::string::npos ? text : text.substr(open + 1);
    return stringToInt(number, "");
}

std::string HeidenhainDevice::linkText(const std::string& host, int port) {
    return host + ":" + std::to_string(port);
}

// ---------------------------------------------------------------- kit calls

void HeidenhainDevice::logKitError(int code) {
    // length goes in as the size of the buffer and is passed by address. kitPort_ must hold a
    // value here, which is so once openLink has claimed a port.
    char text[lsv2::kErrorTextSize] = "";
    int length = lsv2::kErrorTextSize;
    int tncCode = kit_->HN_GetLastError(*kitPort_, text, &length);
    VLOG_ERROR << "Heidenhain " << formatString("failed %d, (TNC ErrCode=%d %s)", code, tncCode, text);
}

// Resets the port in the kit but keeps the claim on its number, so a reconnect uses the same port.
// Does nothing to the kit when no port was claimed.
void HeidenhainDevice::closePort() {
    if (kit_ && kitPort_) kit_->ComReset(*kitPort_);
    linkUp_ = false;
}

// Asks the kit for its last error, so it has to be called straight after the failed call, before
// another kit call on this port.
std::string HeidenhainDevice::areaError(const std::string& area, int rc) {
    char text[lsv2::kErrorTextSize] = "";
    int length = lsv2::kErrorTextSize;
    int tncCode = kit_->HN_GetLastError(*kitPort_, text, &length);
    return "Heidenhain " +
           formatString("failed accessing area %s (Err=%d, TNC ErrCode=%d %s)", area.c_str(), rc, tncCode, text);
}

// The failure comes back as text because the callers treat it differently: openLink logs it unless
// quiet, and readBlock returns it as the reason for the lost link.
std::string HeidenhainDevice::logIn(const std::string& area) {
    VLOG_INFO << "Heidenhain DoLogIn " << area;
    int rc = kit_->HN_LogIn(*kitPort_, area.c_str());
    if (rc != 0) return areaError(area, rc);
    VLOG_INFO << "Heidenhain DoLogIn OK";
    return "";
}

std::string HeidenhainDevice::logOut(const std::string& area) {
    VLOG_INFO << "Heidenhain DoLogOut " << area;
    int rc = kit_->HN_LogOut(*kitPort_, area.c_str());
    if (rc != 0) return areaError(area, rc);
    VLOG_INFO << "Heidenhain DoLogOut OK";
    return "";
}

IoResult HeidenhainDevice::openLink(bool quiet) {
    // A failed attempt logs its line unless an outage is being retried, and ends with
    // the kit port closed when it was opened.
    auto fail = [&](const std::string& text, bool close) {
        if (close) closePort();
        if (!quiet) {
            VLOG_ERROR << text;
        }
        return IoResult::lost(text);
    };
    if (!kit_) return fail(unavailable_, false);
    // Skipped on a reconnect: the port claimed by the first attempt is kept until the destructor,
    // even if that attempt failed later on.
    if (!kitPort_) {
        if (tcp_) {
            kitPort_ = lsv2::KitPorts::claimTcp();
            if (!kitPort_) return fail("Heidenhain no free kit port for the TCP link", false);
        } else {
            // COM numbers start at 1 and kit ports at 0: PORT 3 claims port 2, and the messages
            // add 1 again to show COM_3. PORT 0 or below ends up on port 0, the same as PORT 1.
            uint8_t wanted = params_.port < 1 ? 0 : static_cast<uint8_t>(params_.port - 1);
            kitPort_ = lsv2::KitPorts::claimSerial(wanted);
            if (!kitPort_)
                return fail("Heidenhain kit port of COM_" + std::to_string(wanted + 1) + " is used by another device",
                            false);
        }
    }
    const uint8_t port = *kitPort_;
    if (!quiet) {
        uint16_t com = kit_->ComGetVersion();
        uint16_t hn = kit_->HN_GetVersion();
        VLOG_INFO << formatString("SuperCom v%02d.%02d - SuperCom Heidenhain Library v%02d.%02d", com >> 8,
                                  com & 0xFF, hn >> 8, hn & 0xFF);
        VLOG_INFO << "Connecting Heidenhain Device...";
    }
    // Declared outside the branches because TCP needs it twice: ComGetSetConfigEx gets the whole
    // record, and RS_ConnectEx later gets the part from byte 12 on.
    uint8_t record[lsv2::kConfigRecordSize] = {};
    if (!tcp_) {
        if (!quiet) {
            VLOG_INFO << "Connecting to Heidenhain SERIAL Device COM_" << (port + 1);
        }
    } else {
        const uint16_t tcpLink = 256;
        std::memcpy(record, &tcpLink, sizeof(tcpLink));
        record[2] = 22;
        kit_->ComGetSetConfigEx(port, record, 0);
    }
    kit_->ComInit(port);
    int result = kit_->ComResult(port);
    if (result != 0)
        return fail("Error: opening link COM_" + std::to_string(port + 1) + "(Err=" + std::to_string(result) + ")",
                    false);
    if (tcp_) {
        kit_->ComSetState(port, 0, 0, 0, 0, 0);
    } else {
        kit_->ComSetState(port, params_.rack < 1 ? kDefaultBaud : params_.rack, 8, 1, 'N', 0);
    }
    kit_->RS_SetYieldState(1);
    if (tcp_ && kit_->ComValid(port)) {
        if (!quiet) {
            VLOG_INFO << "Heidenhain Connecting to TCP...";
        }
        // Kept in a member, so the pointer handed to the kit stays valid after this function
        // returns, until the next attempt replaces the text.
        link_ = linkText(params_.ip, params_.port);
        kit_->RS_ConnectEx(port, 10000, 1, record + 12, 0, 0, link_.c_str(), 0);
        if (!kit_->RS_Carrier(port)) return fail("Heidenhain TCP failed to connect!", true);
        if (!quiet) {
            VLOG_INFO << "Heidenhain TCP Connected";
        }
    }
    kit_->P_LSV2_8(port, 4, 0);
    kit_->P_LSV2_6(port, 3000, 3000, 5000, 5000, 200);
    kit_->HN_GetSetMasterFlag(port, 1);
    kit_->HN_SetConfig(port, "LoginMode=1;");
    std::string error = logIn("INSPECT");
    if (!error.empty()) {
        if (!quiet) {
            VLOG_ERROR << error;
        }
        VLOG_INFO << "Heidenhain increasing the default 5 seconds to Login";
        // The longer reply time serves the second login only; the configuration sent after it sets
        // TOReply to 2000 for the polling. If this login fails too, the port is closed and the
        // attempt ends.
        kit_->HN_SetConfig(port, "TOReply=15000;");
        error = logIn("INSPECT");
        if (!error.empty()) {
            if (!quiet) {
                VLOG_ERROR << error;
            }
            return fail("Heidenhain failed to enter in Area Inspect!", true);
        }
    }
    // Gives "IsMASTER=1;IsML=1;SetBuf=255;TOReply=2000;".
    std::string config = formatString("%s=1;%s=1;%s=255;%s=2000;", "IsMASTER", "IsML", "SetBuf", "TOReply");
    if (kit_->HN_SetConfig(port, config.c_str()) == -1) return fail("Heidenhain in HN_SetConfig", true);
    auto lock = lockHandle();
    // Set last, because closeLink does nothing while it is false. That is why the failures after
    // the port was opened close it themselves through fail.
    linkUp_ = true;
    return IoResult::ok();
}

void HeidenhainDevice::onConnected() { VLOG_INFO << "Connecting Heidenhain Device done."; }

void HeidenhainDevice::closeLink() {
    // Makes a repeated call harmless, and also guarantees that kit_ and kitPort_ are set for the
    // calls below. A failed logout is only logged, so the port is closed in any case.
    if (!linkUp_) return;
    std::string error = logOut("INSPECT");
    if (!error.empty()) {
        VLOG_ERROR << error;
    }
    kit_->HN_LogOutAll(*kitPort_);
    closePort();
    VLOG_INFO << "Heidenhain Closed connection.";
}

// The address is the base the kit reports plus offset, converted with HN_SwapDWord for the
// request; the word that comes back goes through HN_SwapWord. A failed read returns 0, which the
// caller cannot tell from a real 0.
uint16_t HeidenhainDevice::readPlcWord(uint32_t offset) {
    const uint8_t port = *kitPort_;
    uint32_t address = kit_->HN_UseMemInfo(port, 1) + offset;
    uint8_t bytes[2] = {};
    int length = 2;
    if (kit_->HN_ReadMemory(port, lsv2::HN_SwapDWord(address), bytes, &length) != 0) {
        char text[lsv2::kErrorTextSize] = "";
        int textLength = lsv2::kErrorTextSize;
        kit_->HN_GetLastError(port, text, &textLength);
        return 0;
    }
    uint16_t word;
    std::memcpy(&word, bytes, sizeof(word));
    return lsv2::HN_SwapWord(word);
}

IoResult HeidenhainDevice::readBlock(const PolledBlock& polled, BlockBuffer& scratch) {
    if (!isOwnBlock(*polled.block)) return IoResult::skipped();
    if (!linkUp_) return IoResult::lost("Heidenhain link not open");
    const uint8_t port = *kitPort_;
    // Only TCP has a carrier to test here; on a serial line a dead link shows up as a failed login
    // below.
    if (tcp_ && !kit_->RS_Carrier(port)) return IoResult::lost("Heidenhain TCP link lost");
    // A control that refuses the login after a good connection has lost the link (or
    // its session): the runtime closes it and the next pass opens it again.
    std::string error = logIn("PLCDEBUG");
    if (!error.empty()) return IoResult::lost(error);
    scratch.words.assign(kWords, 0);
    bool failed = false;
    // The value goes into the word right after its flag, so the enum must keep each pair adjacent:
    // kStatusRead is 2 and kStatus is 3. A failed call or a missing key leaves the flag at 0, but
    // only the failed call counts as a failure.
    auto read = [&](int type, const char* key, bool modeText, size_t flag) {
        char text[lsv2::kRunInfoSize] = "";
        int rc = kit_->HN_GetRunInfoEx(port, type, text);
        if (rc != 0) {
            failed = true;
            // runInfoFailed_ still holds the result of the previous pass during all three reads.
            // In the first bad pass each failing read logs its line; later passes stay silent
            // until one has gone through without a failure.
            if (!runInfoFailed_) logKitError(rc);
            return;
        }
        char value[lsv2::kValueSize] = "";
        if (!lsv2::SC_GetVal(text, key, value, lsv2::kValueSize)) return;
        VLOG_DEBUG << value;
        scratch.words[flag] = 1;
        // Kept in 16 bits: a block number of 65537 is stored as 1.
        scratch.words[flag + 1] = static_cast<uint16_t>(modeText ? parseModeText(value) : stringToInt(value, ""));
    };
    read(lsv2::kRunInfoExecutionMode, "ExecutionMode", true, kModeRead);
    read(lsv2::kRunInfoProgramStatus, "ProgramStatus", true, kStatusRead);
    read(lsv2::kRunInfoBlockNumber, "BlockNr", false, kBlockRead);
    runInfoFailed_ = failed;
    error = logOut("PLCDEBUG");
    // A failed logout does not discard the pass, since the values are already in the scratch
    // words.
    if (!error.empty()) {
        VLOG_ERROR << error;
    }
    scratch.words[kCounter] = readPlcWord(kCounterOffset);
    return IoResult::ok();
}

bool HeidenhainDevice::storeBlock(const PolledBlock& polled, const BlockBuffer& scratch) {
    auto items = findItems(*polled.block, false);
    if (!items || scratch.words.size() != kWords) return false;
    const auto& w = scratch.words;
    // An unflagged value keeps what an earlier pass read, or 0 if none has succeeded yet, so a
    // failed read does not reset its item.
    if (w[kModeRead]) mode_ = w[kMode];
    if (w[kStatusRead]) status_ = w[kStatus];
    if (w[kBlockRead]) block_ = w[kBlock];
    bool changed = false;
    changed |= items->aut->setWord(mode_);
    changed |= items->run->setWord(status_);
    changed |= items->emerg->setWord(0);  // the PLCDEBUG login of this pass succeeded
    changed |= items->block->setWord(block_);
    VLOG_DEBUG << "Heidenhain Device CNC STATUS " << mode_ << " - " << status_ << " - " << block_
               << " - COUNTER: " << w[kCounter];
    return changed;
}

}  // namespace vexo
