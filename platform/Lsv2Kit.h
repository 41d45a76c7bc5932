#pragma once
// The communications-kit calls the Heidenhain connector makes (port and link functions,
// the Heidenhain LSV2 functions and the two exports of the LSV2 protocol module), with
// the kit's names and argument order, behind one interface. The backend here is a
// simulated TNC (scripted login failures per area, run-information texts, PLC words,
// link up and down, serial and TCP links). A real backend (the vendor kit, or an
// LSV2/TCP client of our own) implements the same interface; until one is built, a
// device that is not simulated reports "Heidenhain kit not available: ..." as its
// status and the gateway runs on.
//
// Kit ports: a serial link uses the port of its COM number (COMn is port n-1); every
// TCP link gets a port of its own from the top of the range, so two devices never
// talk over one port.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vexo::platform::lsv2 {

inline constexpr int kConfigRecordSize = 92;   // ComGetSetConfigEx record
inline constexpr int kRunInfoSize = 1024;      // HN_GetRunInfoEx text buffer
inline constexpr int kValueSize = 256;         // SC_GetVal value buffer
inline constexpr int kErrorTextSize = 128;     // HN_GetLastError text buffer

// Run-information types.
inline constexpr int kRunInfoExecutionMode = 23;
inline constexpr int kRunInfoBlockNumber = 24;
inline constexpr int kRunInfoProgramStatus = 26;

class Lsv2Kit {
public:
    virtual ~Lsv2Kit() = default;

    virtual uint16_t ComGetVersion() = 0;
    virtual uint16_t HN_GetVersion() = 0;
    // record: kConfigRecordSize bytes; set 0 writes the record into the port's setup.
    virtual int ComGetSetConfigEx(uint8_t port, uint8_t* record, int set) = 0;
    virtual int ComInit(uint8_t port) = 0;
    virtual int ComResult(uint8_t port) = 0;
    virtual int ComSetState(uint8_t port, long baud, int dataBits, int stopBits, char parity,
                            int handshake) = 0;
    virtual void RS_SetYieldState(int state) = 0;
    virtual bool ComValid(uint8_t port) = 0;
    virtual int RS_ConnectEx(uint8_t port, long timeoutMs, int mode, const uint8_t* config, int a, int b,
                             const char* link, int c) = 0;
    virtual bool RS_Carrier(uint8_t port) = 0;
    // The protocol module's exports 8 and 6.
    virtual int P_LSV2_8(uint8_t port, int a, int b) = 0;
    virtual int P_LSV2_6(uint8_t port, int a, int b, int c, int d, int e) = 0;
    virtual int HN_GetSetMasterFlag(uint8_t port, int flag) = 0;
    // -1 on failure.
    virtual int HN_SetConfig(uint8_t port, const char* text) = 0;
    // 0 on success, else an error number.
    virtual int HN_LogIn(uint8_t port, const char* area) = 0;
    virtual int HN_LogOut(uint8_t port, const char* area) = 0;
    // The control's error code; its text into `text` (at most *length bytes with the end).
    virtual int HN_GetLastError(uint8_t port, char* text, int* length) = 0;
    // 0 on success; `text` (kRunInfoSize bytes) receives "key=value;" pairs.
    virtual int HN_GetRunInfoEx(uint8_t port, int type, char* text) = 0;
    virtual uint32_t HN_UseMemInfo(uint8_t port, int memoryType) = 0;
    // address as HN_SwapDWord gives it; 0 on success, the word in the control's order.
    virtual int HN_ReadMemory(uint8_t port, uint32_t address, uint8_t* buffer, int* length) = 0;
    virtual int HN_LogOutAll(uint8_t port) = 0;
    virtual int ComReset(uint8_t port) = 0;
};

// The kit's text and byte-order helpers (the same for every backend).
// Finds "key=" at the start of a pair of the "k=v;k=v;" text and copies the value
// (up to the next ";", at most length - 1 characters) with its end into `value`.
bool SC_GetVal(const char* text, const char* key, char* value, int length);
uint32_t HN_SwapDWord(uint32_t value);
uint16_t HN_SwapWord(uint16_t value);

// One simulated control, reached by its link text ("host:port") or "COMn".
struct SimulatedTnc {
    bool reachable = true;  // the port opens and the link comes up
    bool carrier = true;    // false: the link is lost (after it came up)
    // Logins that fail, per area: count of failures left (-1 = every login fails).
    std::map<std::string, int> loginFailures;
    int loginError = 5;
    int tncErrorCode = 0;
    std::string tncErrorText;
    std::map<int, std::string> runInfo;  // type -> "key=value;" text
    int runInfoResult = 0;               // non-zero: every run-information read fails
    std::map<uint32_t, uint16_t> plcWords;  // offset from the start of PLC memory -> word
    bool plcReadFails = false;
    int setConfigResult = 0;                 // returned by HN_SetConfig (-1 = refused)
};

class SimulatedLsv2Kit : public Lsv2Kit {
public:
    static constexpr uint32_t kPlcMemoryStart = 0x2000;

    uint16_t ComGetVersion() override;
    uint16_t HN_GetVersion() override;
    int ComGetSetConfigEx(uint8_t port, uint8_t* record, int set) override;
    int ComInit(uint8_t port) override;
    int ComResult(uint8_t port) override;
    int ComSetState(uint8_t port, long baud, int dataBits, int stopBits, char parity, int handshake) override;
    void RS_SetYieldState(int state) override;
    bool ComValid(uint8_t port) override;
    int RS_ConnectEx(uint8_t port, long timeoutMs, int mode, const uint8_t* config, int a, int b,
                     const char* link, int c) override;
    bool RS_Carrier(uint8_t port) override;
    int P_LSV2_8(uint8_t port, int a, int b) override;
    int P_LSV2_6(uint8_t port, int a, int b, int c, int d, int e) override;
    int HN_GetSetMasterFlag(uint8_t port, int flag) override;
    int HN_SetConfig(uint8_t port, const char* text) override;
    int HN_LogIn(uint8_t port, const char* area) override;
    int HN_LogOut(uint8_t port, const char* area) override;
    int HN_GetLastError(uint8_t port, char* text, int* length) override;
    int HN_GetRunInfoEx(uint8_t port, int type, char* text) override;
    uint32_t HN_UseMemInfo(uint8_t port, int memoryType) override;
    int HN_ReadMemory(uint8_t port, uint32_t address, uint8_t* buffer, int* length) override;
    int HN_LogOutAll(uint8_t port) override;
    int ComReset(uint8_t port) override;

    // Runs `edit` on the control at the endpoint ("host:port" or "COMn") under the lock.
    template <typename Edit>
    void script(const std::string& endpoint, Edit edit) {
        std::lock_guard<std::mutex> lock(mutex_);
        edit(tncLocked(endpoint));
    }
    // Every call made, in order, as "Name(port,args...)"; clearCalls() forgets them.
    std::vector<std::string> calls() const;
    void clearCalls();
    // Ports currently open.
    std::set<uint8_t> openPorts() const;

    // Run information and PLC words a control starts with, as
    // "ExecutionMode=Automatic (2);ProgramStatus=1;BlockNr=12;PLC24=7;".
    void setDefaults(const std::string& text);

private:
    struct Port {
        bool tcpSetup = false;
        bool open = false;
        int result = 0;
        bool linked = false;  // serial line opened, or TCP link connected
        std::string endpoint;
        int lastError = 0;
        std::string lastErrorText;
    };
    SimulatedTnc& tncLocked(const std::string& endpoint);
    void recordLocked(std::string call);
    // The control behind a linked port with its carrier up, else nullptr.
    SimulatedTnc* linkedLocked(uint8_t port);

    mutable std::mutex mutex_;
    std::map<std::string, SimulatedTnc> tncs_;
    std::map<uint8_t, Port> ports_;
    std::vector<std::string> calls_;
    SimulatedTnc defaults_;
};

// Kit port numbers in use in this process.
class KitPorts {
public:
    // The port of a serial line (COM number - 1); nullopt when another device holds it.
    static std::optional<uint8_t> claimSerial(uint8_t port);
    // A free port for a TCP link, highest first; nullopt when none is left.
    static std::optional<uint8_t> claimTcp();
    static void release(uint8_t port);
};

struct Lsv2Backend {
    std::shared_ptr<Lsv2Kit> kit;
    std::string error;
};
// The process-wide simulator for a simulated device; else no backend yet and the
// reason ("Heidenhain kit not available: ...").
Lsv2Backend selectLsv2Backend(bool simulated);
// The process-wide simulator. Its defaults come from VEXO_LSV2_SIMULATION when set.
std::shared_ptr<SimulatedLsv2Kit> sharedLsv2Simulator();

}  // namespace vexo::platform::lsv2
