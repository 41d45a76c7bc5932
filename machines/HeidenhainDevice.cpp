#include "machines/HeidenhainDevice.h"

#include <cstring>

#include "core/Log.h"
#include "core/StringUtils.h"
#include "data/Data.h"
#include "data/DataBlock.h"
#include "data/DataManager.h"

namespace vexo {

namespace lsv2 = platform::lsv2;

HeidenhainDevice::HeidenhainDevice(std::string deviceId, ConnectionParams params)
    : HeidenhainDevice(deviceId, params, lsv2::selectLsv2Backend(params.simulated)) {}

HeidenhainDevice::HeidenhainDevice(std::string deviceId, ConnectionParams params, lsv2::Lsv2Backend backend)
    : IDeviceTCP(std::move(deviceId), std::move(params)),
      kit_(std::move(backend.kit)),
      unavailable_(std::move(backend.error)) {
    if (!kit_ && unavailable_.empty()) unavailable_ = "Heidenhain kit not available";
    tcp_ = getConnectionParams().ip != "COM";
}

HeidenhainDevice::~HeidenhainDevice() {
    std::lock_guard<std::recursive_mutex> lock(kitMutex_);
    if (linkUp_) closePort();
    if (kitPort_) lsv2::KitPorts::release(*kitPort_);
}

std::optional<HeidenhainDevice::Items> HeidenhainDevice::checkItems(const DataBlock& block) {
    Items items;
    struct Check {
        const char* name;
        std::shared_ptr<Data>* slot;
    } checks[] = {{"AUTO", &items.aut}, {"RUN", &items.run}, {"EMERG", &items.emerg}, {"BLOCK", &items.block}};
    for (const auto& c : checks) {
        auto item = block.getData(c.name);
        if (!item || item->getType() != WORD) {
            VLOG_ERROR << "Heidenhain Device Invalid " << c.name << " DataType";
            return std::nullopt;
        }
        *c.slot = item;
    }
    return items;
}

int HeidenhainDevice::parseModeText(const std::string& text) {
    size_t open = text.find('(');
    // Everything after the "(": the number runs to the ")" whatever its length.
    std::string number = open == std::string::npos ? text : text.substr(open + 1);
    return stringToInt(number, "");
}

std::string HeidenhainDevice::linkText(const std::string& host, int port) {
    return host + ":" + std::to_string(port);
}

// ---------------------------------------------------------------- reporting

bool HeidenhainDevice::reportFailure(const std::string& text) {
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

bool HeidenhainDevice::inOutage() {
    std::lock_guard<std::mutex> lock(reportMutex_);
    return inOutage_;
}

void HeidenhainDevice::markConnected() {
    {
        std::lock_guard<std::mutex> lock(reportMutex_);
        inOutage_ = false;
        lastReported_.clear();
    }
    setConnected(true);
    VLOG_INFO << "Connecting Heidenhain Device done.";
}

// ---------------------------------------------------------------- kit calls

void HeidenhainDevice::logKitError(int code) {
    char text[lsv2::kErrorTextSize] = "";
    int length = lsv2::kErrorTextSize;
    int tncCode = kit_->HN_GetLastError(*kitPort_, text, &length);
    VLOG_ERROR << "Heidenhain " << formatString("failed %d, (TNC ErrCode=%d %s)", code, tncCode, text);
}

void HeidenhainDevice::closePort() {
    std::lock_guard<std::recursive_mutex> lock(kitMutex_);
    if (kit_ && kitPort_) kit_->ComReset(*kitPort_);
    linkUp_ = false;
}

bool HeidenhainDevice::DoLogIn(const std::string& area) {
    VLOG_INFO << "Heidenhain DoLogIn " << area;
    int rc = kit_->HN_LogIn(*kitPort_, area.c_str());
    if (rc != 0) {
        char text[lsv2::kErrorTextSize] = "";
        int length = lsv2::kErrorTextSize;
        int tncCode = kit_->HN_GetLastError(*kitPort_, text, &length);
        reportFailure("Heidenhain " + formatString("failed accessing area %s (Err=%d, TNC ErrCode=%d %s)",
                                                   area.c_str(), rc, tncCode, text));
        return false;
    }
    VLOG_INFO << "Heidenhain DoLogIn OK";
    return true;
}

bool HeidenhainDevice::DoLogOut(const std::string& area) {
    VLOG_INFO << "Heidenhain DoLogOut " << area;
    int rc = kit_->HN_LogOut(*kitPort_, area.c_str());
    if (rc != 0) {
        char text[lsv2::kErrorTextSize] = "";
        int length = lsv2::kErrorTextSize;
        int tncCode = kit_->HN_GetLastError(*kitPort_, text, &length);
        VLOG_ERROR << "Heidenhain "
                   << formatString("failed accessing area %s (Err=%d, TNC ErrCode=%d %s)", area.c_str(), rc,
                                   tncCode, text);
        return false;
    }
    VLOG_INFO << "Heidenhain DoLogOut OK";
    return true;
}

bool HeidenhainDevice::claimPort() {
    if (kitPort_) return true;
    const auto& p = getConnectionParams();
    if (tcp_) {
        kitPort_ = lsv2::KitPorts::claimTcp();
        if (!kitPort_) reportFailure("Heidenhain no free kit port for the TCP link");
    } else {
        uint8_t wanted = p.port < 1 ? 0 : static_cast<uint8_t>(p.port - 1);
        kitPort_ = lsv2::KitPorts::claimSerial(wanted);
        if (!kitPort_)
            reportFailure("Heidenhain kit port of COM_" + std::to_string(wanted + 1) + " is used by another device");
    }
    return kitPort_.has_value();
}

bool HeidenhainDevice::openConnection() {
    std::lock_guard<std::recursive_mutex> lock(kitMutex_);
    if (linkUp_) return true;
    if (!kit_) {
        if (reportFailure(unavailable_)) setConnected(false);
        return false;
    }
    if (!claimPort()) return false;
    const uint8_t port = *kitPort_;
    const auto& p = getConnectionParams();
    const bool quiet = inOutage();
    if (!quiet) {
        uint16_t com = kit_->ComGetVersion();
        uint16_t hn = kit_->HN_GetVersion();
        VLOG_INFO << formatString("SuperCom v%02d.%02d - SuperCom Heidenhain Library v%02d.%02d", com >> 8,
                                  com & 0xFF, hn >> 8, hn & 0xFF);
        VLOG_INFO << "Connecting Heidenhain Device...";
    }
    // A failed attempt is reported once per outage and ends with the device not
    // connected; the next pass tries again.
    auto fail = [&](const std::string& text, bool close) {
        if (close) closePort();
        if (reportFailure(text) || isConnected()) setConnected(false);
        return false;
    };
    uint8_t record[lsv2::kConfigRecordSize] = {};
    if (!tcp_) {
        int baud = p.rack < 1 ? kDefaultBaud : p.rack;
        if (!quiet) {
            VLOG_INFO << "Connecting to Heidenhain SERIAL Device COM_" << (port + 1);
        }
        kit_->ComInit(port);
        int result = kit_->ComResult(port);
        if (result != 0)
            return fail("Error: opening link COM_" + std::to_string(port + 1) + "(Err=" + std::to_string(result) + ")",
                        false);
        kit_->ComSetState(port, baud, 8, 1, 'N', 0);
    } else {
        const uint16_t tcpLink = 256;
        std::memcpy(record, &tcpLink, sizeof(tcpLink));
        record[2] = 22;
        kit_->ComGetSetConfigEx(port, record, 0);
        kit_->ComInit(port);
        int result = kit_->ComResult(port);
        if (result != 0)
            return fail("Error: opening link COM_" + std::to_string(port + 1) + "(Err=" + std::to_string(result) + ")",
                        false);
        kit_->ComSetState(port, 0, 0, 0, 0, 0);
    }
    kit_->RS_SetYieldState(1);
    if (tcp_ && kit_->ComValid(port)) {
        if (!quiet) {
            VLOG_INFO << "Heidenhain Connecting to TCP...";
        }
        link_ = linkText(p.ip, p.port);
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
    if (!DoLogIn("INSPECT")) {
        VLOG_INFO << "Heidenhain increasing the default 5 seconds to Login";
        kit_->HN_SetConfig(port, "TOReply=15000;");
        if (!DoLogIn("INSPECT")) return fail("Heidenhain failed to enter in Area Inspect!", true);
    }
    std::string config = formatString("%s=1;%s=1;%s=255;%s=2000;", "IsMASTER", "IsML", "SetBuf", "TOReply");
    if (kit_->HN_SetConfig(port, config.c_str()) == -1) return fail("Heidenhain in HN_SetConfig", true);
    linkUp_ = true;
    // While an outage is retried the device turns connected only with the first pass
    // that reads the control, so a link that opens and drops at once does not make the
    // status go up and down on every pass.
    if (!quiet) markConnected();
    return true;
}

void HeidenhainDevice::dropLink(const std::string& why) {
    reportFailure(why);
    disconnect();
}

void HeidenhainDevice::disconnect() {
    std::lock_guard<std::recursive_mutex> lock(kitMutex_);
    if (linkUp_) {
        DoLogOut("INSPECT");
        kit_->HN_LogOutAll(*kitPort_);
        closePort();
        VLOG_INFO << "Heidenhain Closed connection.";
    }
    if (isConnected()) setConnected(false);
}

bool HeidenhainDevice::readRunInfo(RunInfo& info) {
    std::lock_guard<std::recursive_mutex> lock(kitMutex_);
    if (!linkUp_) return true;
    const uint8_t port = *kitPort_;
    if (tcp_ && !kit_->RS_Carrier(port)) {
        dropLink("Heidenhain TCP link lost");
        return false;
    }
    if (!DoLogIn("PLCDEBUG")) {
        // A control that refuses the login after a good connection has lost the link
        // (or its session): close it, the next pass opens it again.
        disconnect();
        return false;
    }
    if (inOutage()) markConnected();
    bool failed = false;
    auto read = [&](int type, const char* key, bool modeText, uint16_t& out) {
        char text[lsv2::kRunInfoSize] = "";
        int rc = kit_->HN_GetRunInfoEx(port, type, text);
        if (rc != 0) {
            failed = true;
            if (!runInfoFailed_) logKitError(rc);
            return;
        }
        char value[lsv2::kValueSize] = "";
        if (!lsv2::SC_GetVal(text, key, value, lsv2::kValueSize)) return;
        VLOG_DEBUG << value;
        out = static_cast<uint16_t>(modeText ? parseModeText(value) : stringToInt(value, ""));
    };
    read(lsv2::kRunInfoExecutionMode, "ExecutionMode", true, info.mode);
    read(lsv2::kRunInfoProgramStatus, "ProgramStatus", true, info.status);
    info.emergency = 0;
    read(lsv2::kRunInfoBlockNumber, "BlockNr", false, info.block);
    // A run-information error is logged once until a read succeeds again.
    runInfoFailed_ = failed;
    DoLogOut("PLCDEBUG");
    return true;
}

uint16_t HeidenhainDevice::readPlcWord(uint32_t offset) {
    std::lock_guard<std::recursive_mutex> lock(kitMutex_);
    if (!linkUp_) return 0;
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

void HeidenhainDevice::pollOnce(const std::shared_ptr<DataBlock>& block, const Items& items) {
    if (openConnection()) readRunInfo(last_);
    bool changed = false;
    changed |= items.aut->setWord(last_.mode);
    changed |= items.run->setWord(last_.status);
    changed |= items.emerg->setWord(last_.emergency);
    changed |= items.block->setWord(last_.block);
    uint16_t counter = readPlcWord(kCounterOffset);
    VLOG_DEBUG << "Heidenhain Device CNC STATUS " << last_.mode << " - " << last_.status << " - " << last_.block
               << " - COUNTER: " << counter;
    if (changed) block->setModified();
    notifyChanged(block);
}

int HeidenhainDevice::readRegisters(std::shared_ptr<DataBlock> block) {
    if (!block) block = DataManager::getInstance()->getDataBlockByNameAndDevice("HEIDENHAIN", getId());
    if (!block) {
        VLOG_DEBUG << "HeidenhainDevice readRegisters NOT USED for " << getId();
        return -1;
    }
    auto items = checkItems(*block);
    if (!items) return 1;
    while (!isStopRequested()) {
        pollOnce(block, *items);
        if (pauseUnlessStopping(pollPeriod_)) break;
    }
    VLOG_DEBUG << "Heidenhain Device Closed thread";
    disconnect();
    return 0;
}

}  // namespace vexo
