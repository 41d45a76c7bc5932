/*
 * Simulates the Heidenhain communications kit in memory and supplies its text, byte-order and
 * port-number helpers. The simulator keeps ports by number and controls by endpoint text under one
 * mutex; a port finds its control through the endpoint that ComInit or RS_ConnectEx stored. A TCP
 * link needs ComGetSetConfigEx, ComInit and RS_ConnectEx in that order, while ComInit alone links
 * a serial line. Logins, run information and memory reads then reach the control through
 * linkedLocked. Methods ending in Locked expect the caller to hold the mutex. KitPorts has a lock
 * and a set of its own, apart from the simulator.
 */
#include "platform/Lsv2Kit.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vexo::platform::lsv2 {

// ---------------------------------------------------------------- helpers

namespace {
// Cuts the text to capacity - 1 bytes and always ends it: "12345" into 4 bytes gives "123". With a
// null target or no capacity nothing is written.
void copyBounded(const std::string& from, char* to, int capacity) {
    if (!to || capacity <= 0) return;
    size_t n = std::min(from.size(), static_cast<size_t>(capacity - 1));
    std::memcpy(to, from.data(), n);
    to[n] = '\0';
}
}  // namespace

// Goes through the pairs from the left and takes the first match; without one, value stays
// untouched. For "BC" in "A=1;BC=2;" the first pair ends at 3, pos moves to 4, "=" is found at 6
// and "2" is copied. The last pair needs no ";".
bool SC_GetVal(const char* text, const char* key, char* value, int length) {
    if (!text || !key) return false;
    std::string all(text);
    std::string wanted(key);
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find(';', pos);
        if (end == std::string::npos) end = all.size();
        size_t eq = all.find('=', pos);
        // eq < end stops a pair without "=" from using the "=" of a later pair. The whole key is
        // compared, so "PLC2" does not match "PLC24".
        if (eq != std::string::npos && eq < end && all.compare(pos, eq - pos, wanted) == 0 &&
            eq - pos == wanted.size()) {
            copyBounded(all.substr(eq + 1, end - eq - 1), value, length);
            return true;
        }
        pos = end + 1;
    }
    return false;
}

// Reverses the four bytes: 0x00002018 becomes 0x18200000. A second swap restores the value, which
// HN_ReadMemory relies on.
uint32_t HN_SwapDWord(uint32_t v) {
    return ((v & 0xFFu) << 24) | ((v & 0xFF00u) << 8) | ((v >> 8) & 0xFF00u) | (v >> 24);
}

// The shift is done in int, so the cast has to drop the upper bits: 0x1234 gives 0x123412, cut to
// 0x3412.
uint16_t HN_SwapWord(uint16_t v) { return static_cast<uint16_t>((v << 8) | (v >> 8)); }

// ---------------------------------------------------------------- simulator

SimulatedTnc& SimulatedLsv2Kit::tncLocked(const std::string& endpoint) {
    // An endpoint seen for the first time gets a copy of defaults_; later changes to the defaults
    // do not reach it. Map references survive other insertions, so callers may keep the result
    // while they hold the lock.
    auto it = tncs_.find(endpoint);
    if (it == tncs_.end()) it = tncs_.emplace(endpoint, defaults_).first;
    return it->second;
}

void SimulatedLsv2Kit::recordLocked(std::string call) { calls_.push_back(std::move(call)); }

SimulatedTnc* SimulatedLsv2Kit::linkedLocked(uint8_t port) {
    auto it = ports_.find(port);
    if (it == ports_.end() || !it->second.open || !it->second.linked) return nullptr;
    SimulatedTnc& tnc = tncLocked(it->second.endpoint);
    // Checked anew on each call, so a script that drops the carrier takes effect at once. The
    // port's linked flag stays set, and restoring the carrier brings the link back.
    if (!tnc.reachable || !tnc.carrier) return nullptr;
    return &tnc;
}

uint16_t SimulatedLsv2Kit::ComGetVersion() { return 0x0803; }  // 8.03
// Each byte is a number of its own: 0x03 is 3 and 0x11 is 17.
uint16_t SimulatedLsv2Kit::HN_GetVersion() { return 0x0311; }  // 3.17

int SimulatedLsv2Kit::ComGetSetConfigEx(uint8_t port, uint8_t* record, int set) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint16_t kind = 0;
    // memcpy avoids an unaligned read. The value is in host byte order, so on a little-endian
    // machine 256 is the bytes 00 01. The record must hold at least three bytes.
    std::memcpy(&kind, record, sizeof(kind));
    recordLocked("ComGetSetConfigEx(" + std::to_string(port) + "," + std::to_string(kind) + "," +
                 std::to_string(record[2]) + "," + std::to_string(set) + ")");
    // Creates the port entry if needed. This flag decides which way ComInit goes, so the call has
    // to come before it.
    ports_[port].tcpSetup = kind == 256 && record[2] == 22;
    return 0;
}

int SimulatedLsv2Kit::ComInit(uint8_t port) {
    std::lock_guard<std::mutex> lock(mutex_);
    recordLocked("ComInit(" + std::to_string(port) + ")");
    Port& p = ports_[port];
    p.linked = false;
    // A TCP port opens without a link; RS_ConnectEx makes that later. A serial port is opened and
    // linked in one step if its control is reachable.
    if (p.tcpSetup) {
        p.open = true;
        p.result = 0;
        return 0;
    }
    // Port 2 belongs to the endpoint "COM3", the name under which script() reaches that control.
    p.endpoint = "COM" + std::to_string(port + 1);
    bool up = tncLocked(p.endpoint).reachable;
    p.open = up;
    p.linked = up;
    p.result = up ? 0 : 2;  // port not present
    return p.result;
}

int SimulatedLsv2Kit::ComResult(uint8_t port) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ports_.find(port);
    // An unknown port gives the same 2 as a serial port that failed to open.
    return it == ports_.end() ? 2 : it->second.result;
}

int SimulatedLsv2Kit::ComSetState(uint8_t port, long baud, int dataBits, int stopBits, char parity,
                                  int handshake) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A parity of zero is recorded as the digit "0", so no zero character gets into the text.
    recordLocked("ComSetState(" + std::to_string(port) + "," + std::to_string(baud) + "," +
                 std::to_string(dataBits) + "," + std::to_string(stopBits) + "," +
                 (parity ? std::string(1, parity) : std::string("0")) + "," + std::to_string(handshake) + ")");
    return 0;
}

void SimulatedLsv2Kit::RS_SetYieldState(int state) {
    std::lock_guard<std::mutex> lock(mutex_);
    recordLocked("RS_SetYieldState(" + std::to_string(state) + ")");
}

bool SimulatedLsv2Kit::ComValid(uint8_t port) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ports_.find(port);
    return it != ports_.end() && it->second.open;
}

// Here 1 means linked and 0 means failure, the reverse of the calls that return 0 on success.
int SimulatedLsv2Kit::RS_ConnectEx(uint8_t port, long timeoutMs, int mode, const uint8_t* /*config*/, int,
                                   int, const char* link, int) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text = link ? link : "";
    recordLocked("RS_ConnectEx(" + std::to_string(port) + "," + std::to_string(timeoutMs) + "," +
                 std::to_string(mode) + "," + text + ")");
    auto it = ports_.find(port);
    if (it == ports_.end() || !it->second.open) return 0;
    // Stored even when the link then fails. An endpoint not seen before creates a control from the
    // defaults.
    it->second.endpoint = text;
    SimulatedTnc& tnc = tncLocked(text);
    it->second.linked = tnc.reachable;
    return it->second.linked ? 1 : 0;
}

bool SimulatedLsv2Kit::RS_Carrier(uint8_t port) {
    std::lock_guard<std::mutex> lock(mutex_);
    return linkedLocked(port) != nullptr;
}

int SimulatedLsv2Kit::P_LSV2_8(uint8_t port, int a, int b) {
    std::lock_guard<std::mutex> lock(mutex_);
    recordLocked("P_LSV2_8(" + std::to_string(port) + "," + std::to_string(a) + "," + std::to_string(b) + ")");
    return 0;
}

int SimulatedLsv2Kit::P_LSV2_6(uint8_t port, int a, int b, int c, int d, int e) {
    std::lock_guard<std::mutex> lock(mutex_);
    recordLocked("P_LSV2_6(" + std::to_string(port) + "," + std::to_string(a) + "," + std::to_string(b) + "," +
                 std::to_string(c) + "," + std::to_string(d) + "," + std::to_string(e) + ")");
    return 0;
}

int SimulatedLsv2Kit::HN_GetSetMasterFlag(uint8_t port, int flag) {
    std::lock_guard<std::mutex> lock(mutex_);
    recordLocked("HN_GetSetMasterFlag(" + std::to_string(port) + "," + std::to_string(flag) + ")");
    return 1;
}

int SimulatedLsv2Kit::HN_SetConfig(uint8_t port, const char* text) {
    std::lock_guard<std::mutex> lock(mutex_);
    recordLocked("HN_SetConfig(" + std::to_string(port) + "," + std::string(text ? text : "") + ")");
    auto it = ports_.find(port);
    // An open port is enough here; the link and the carrier are not checked. Without an endpoint
    // there is no control to ask, and the result is 0.
    if (it == ports_.end() || !it->second.open) return -1;
    if (!it->second.endpoint.empty()) return tncLocked(it->second.endpoint).setConfigResult;
    return 0;
}

int SimulatedLsv2Kit::HN_LogIn(uint8_t port, const char* area) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string a = area ? area : "";
    recordLocked("HN_LogIn(" + std::to_string(port) + "," + a + ")");
    // Creates an entry even for a port never opened, so the error text has a place to go. A new
    // entry is not open, so linkedLocked still finds nothing.
    Port& p = ports_[port];
    SimulatedTnc* tnc = linkedLocked(port);
    if (!tnc) {
        p.lastError = 0;
        p.lastErrorText = "no connection";
        return 8;
    }
    auto it = tnc->loginFailures.find(a);
    // A count of 2 fails two logins, going to 1 and then 0, and the third succeeds. Only positive
    // counts go down, so -1 fails every time.
    if (it != tnc->loginFailures.end() && it->second != 0) {
        if (it->second > 0) it->second--;
        p.lastError = tnc->tncErrorCode;
        p.lastErrorText = tnc->tncErrorText;
        return tnc->loginError;
    }
    return 0;
}

int SimulatedLsv2Kit::HN_LogOut(uint8_t port, const char* area) {
    std::lock_guard<std::mutex> lock(mutex_);
    recordLocked("HN_LogOut(" + std::to_string(port) + "," + std::string(area ? area : "") + ")");
    // Only the link is checked, not whether the area was logged in before.
    if (!linkedLocked(port)) {
        Port& p = ports_[port];
        p.lastError = 0;
        p.lastErrorText = "no connection";
        return 8;
    }
    return 0;
}

int SimulatedLsv2Kit::HN_GetLastError(uint8_t port, char* text, int* length) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The error stays until another failure replaces it or ComReset drops the port; successful
    // calls do not clear it, so read it right after a failure. A null length copies no text.
    Port& p = ports_[port];
    copyBounded(p.lastErrorText, text, length ? *length : 0);
    return p.lastError;
}

int SimulatedLsv2Kit::HN_GetRunInfoEx(uint8_t port, int type, char* text) {
    std::lock_guard<std::mutex> lock(mutex_);
    recordLocked("HN_GetRunInfoEx(" + std::to_string(port) + "," + std::to_string(type) + ")");
    Port& p = ports_[port];
    SimulatedTnc* tnc = linkedLocked(port);
    if (!tnc) {
        p.lastErrorText = "no connection";
        return 8;
    }
    if (tnc->runInfoResult != 0) {
        p.lastError = tnc->tncErrorCode;
        p.lastErrorText = tnc->tncErrorText;
        return tnc->runInfoResult;
    }
    auto it = tnc->runInfo.find(type);
    // A type with no scripted text is no error: the caller gets 0 and an empty string.
    copyBounded(it == tnc->runInfo.end() ? std::string() : it->second, text, kRunInfoSize);
    return 0;
}

uint32_t SimulatedLsv2Kit::HN_UseMemInfo(uint8_t port, int memoryType) {
    std::lock_guard<std::mutex> lock(mutex_);
    recordLocked("HN_UseMemInfo(" + std::to_string(port) + "," + std::to_string(memoryType) + ")");
    // The same base for every memory type; HN_ReadMemory subtracts it again.
    return kPlcMemoryStart;
}

int SimulatedLsv2Kit::HN_ReadMemory(uint8_t port, uint32_t address, uint8_t* buffer, int* length) {
    std::lock_guard<std::mutex> lock(mutex_);
    // For offset 24 the caller swaps 0x2000 + 24 = 0x2018 into 0x18200000; swapping back and
    // subtracting the base gives the key 24.
    uint32_t plain = HN_SwapDWord(address);
    recordLocked("HN_ReadMemory(" + std::to_string(port) + "," + std::to_string(plain) + "," +
                 std::to_string(length ? *length : -1) + ")");
    Port& p = ports_[port];
    SimulatedTnc* tnc = linkedLocked(port);
    // The lower bound also keeps the unsigned subtraction below from wrapping around.
    if (!tnc || tnc->plcReadFails || !length || *length < 2 || plain < kPlcMemoryStart) {
        p.lastErrorText = tnc ? "memory read refused" : "no connection";
        return 8;
    }
    auto it = tnc->plcWords.find(plain - kPlcMemoryStart);
    // An offset that was never scripted reads as 0.
    uint16_t word = it == tnc->plcWords.end() ? 0 : it->second;
    buffer[0] = static_cast<uint8_t>(word >> 8);  // the control's order: high byte first
    buffer[1] = static_cast<uint8_t>(word & 0xFF);
    return 0;
}

int SimulatedLsv2Kit::HN_LogOutAll(uint8_t port) {
    std::lock_guard<std::mutex> lock(mutex_);
    recordLocked("HN_LogOutAll(" + std::to_string(port) + ")");
    return 0;
}

int SimulatedLsv2Kit::ComReset(uint8_t port) {
    std::lock_guard<std::mutex> lock(mutex_);
    recordLocked("ComReset(" + std::to_string(port) + ")");
    // Drops the setup flag, endpoint and last error with the port, so a TCP port needs
    // ComGetSetConfigEx again or ComInit takes it for a serial line. The control keeps its state
    // in tncs_.
    ports_.erase(port);
    return 0;
}

std::vector<std::string> SimulatedLsv2Kit::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so the caller can read it after the lock is released.
    return calls_;
}

void SimulatedLsv2Kit::clearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
}

std::set<uint8_t> SimulatedLsv2Kit::openPorts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<uint8_t> out;
    for (const auto& [n, p] : ports_)
        if (p.open) out.insert(n);
    return out;
}

void SimulatedLsv2Kit::setDefaults(const std::string& text) {
    // Filled without the lock and assigned whole at the end, so a key missing from the text falls
    // back to its initial value instead of keeping an earlier one.
    SimulatedTnc d;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(';', pos);
        if (end == std::string::npos) end = text.size();
        std::string pair = text.substr(pos, end - pos);
        pos = end + 1;
        size_t eq = pair.find('=');
        if (eq == std::string::npos) continue;
        std::string key = pair.substr(0, eq);
        std::string value = pair.substr(eq + 1);
        // The whole pair is kept and its ";" put back, the form that SC_GetVal searches. "PLC24=7"
        // instead stores the word 7 at offset 24. Unknown keys are ignored.
        if (key == "ExecutionMode") d.runInfo[kRunInfoExecutionMode] = pair + ";";
        else if (key == "ProgramStatus") d.runInfo[kRunInfoProgramStatus] = pair + ";";
        else if (key == "BlockNr") d.runInfo[kRunInfoBlockNumber] = pair + ";";
        else if (key.rfind("PLC", 0) == 0 && key.size() > 3)
            d.plcWords[static_cast<uint32_t>(std::strtoul(key.c_str() + 3, nullptr, 10))] =
                static_cast<uint16_t>(std::strtoul(value.c_str(), nullptr, 10));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    defaults_ = d;
}

// ---------------------------------------------------------------- kit ports

namespace {
std::mutex& portsMutex() {
    // A local static is built on first use, so claims made during static initialisation work as
    // well.
    static std::mutex m;
    return m;
}
std::set<uint8_t>& portsInUse() {
    static std::set<uint8_t> s;
    return s;
}
}  // namespace

std::optional<uint8_t> KitPorts::claimSerial(uint8_t port) {
    std::lock_guard<std::mutex> lock(portsMutex());
    // insert() reports whether the number was new, so the test and the claim are one step under
    // the lock.
    if (!portsInUse().insert(port).second) return std::nullopt;
    return port;
}

std::optional<uint8_t> KitPorts::claimTcp() {
    std::lock_guard<std::mutex> lock(portsMutex());
    // The counter is an int because a uint8_t would wrap from 0 to 255 and the loop would not end.
    // The first claim gives 255 and the next 254, away from the low COM numbers.
    for (int p = 255; p >= 0; --p) {
        if (portsInUse().insert(static_cast<uint8_t>(p)).second) return static_cast<uint8_t>(p);
    }
    return std::nullopt;
}

void KitPorts::release(uint8_t port) {
    std::lock_guard<std::mutex> lock(portsMutex());
    // Releasing a free port does nothing. The owner is not checked, so only the holder may call
    // this; otherwise two devices could get the same port.
    portsInUse().erase(port);
}

std::shared_ptr<SimulatedLsv2Kit> sharedLsv2Simulator() {
    // The initialiser runs once even when threads race for it. The environment is read at that
    // moment only, and the defaults are in place before a caller can create a control.
    static std::shared_ptr<SimulatedLsv2Kit> sim = [] {
        auto s = std::make_shared<SimulatedLsv2Kit>();
        if (const char* text = std::getenv("VEXO_LSV2_SIMULATION")) s->setDefaults(text);
        return s;
    }();
    return sim;
}

// Fills exactly one field, kit or error, so callers must test kit before they use it.
Lsv2Backend selectLsv2Backend(bool simulated) {
    Lsv2Backend backend;
    if (simulated) {
        backend.kit = sharedLsv2Simulator();
        return backend;
    }
    backend.error = "Heidenhain kit not available: this build has no LSV2 backend for a real control";
    return backend;
}

}  // namespace vexo::platform::lsv2
