#pragma once
// The five calls of the FANUC FOCAS library the CNC connector uses, with the vendor's
// function and record names, behind one interface with two backends:
//  - the vendor's Linux library, loaded at run time with dlopen from the path in the
//    environment variable VEXO_FOCAS_LIBRARY (nothing of it is linked at build time);
//  - a scriptable simulated controller (reachability, status fields, sequence number,
//    parameters, the result of each call), for tests and for trying a settings file
//    without a CNC (a device entry with SIMULATED 1).
//
// Records follow the vendor's layout for the fields the connector reads: 16-bit
// "short" fields and 32-bit "long" fields (the dynamic record is 540 bytes with
// 32 axes, the length the connector passes). Result 0 (EW_OK) is success; every
// other result is only reported.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vexo::platform::focas {

using FocasLong = int32_t;

inline constexpr short EW_OK = 0;
inline constexpr short EW_FUNC = 1;       // function not available on this control
inline constexpr short EW_HANDLE = -8;    // handle not valid
inline constexpr short EW_SOCKET = -16;   // no connection to the control
inline constexpr int MAX_AXIS = 32;

// cnc_statinfo: the status of the control.
struct ODBST {
    short hdck;
    short tmmode;
    short aut;        // mode selection (MDI, MEMory, EDIT, HANDLE, JOG, ...)
    short run;        // automatic operation state (reset, stop, hold, start)
    short motion;
    short mstb;
    short emergency;  // emergency state
    short alarm;
    short edit;
};

// cnc_rddynamic2: dynamic data of the running program.
struct ODBDY2 {
    short dummy;
    short axis;
    FocasLong alarm;
    FocasLong prgnum;
    FocasLong prgmnum;
    FocasLong seqnum;  // current sequence (block) number
    FocasLong actf;
    FocasLong acts;
    union {
        struct {
            FocasLong absolute[MAX_AXIS];
            FocasLong machine[MAX_AXIS];
            FocasLong relative[MAX_AXIS];
            FocasLong distance[MAX_AXIS];
        } faxis;
        struct {
            FocasLong absolute;
            FocasLong machine;
            FocasLong relative;
            FocasLong distance;
        } oaxis;
    } pos;
};
static_assert(sizeof(ODBDY2) == 540, "the dynamic record keeps the vendor's size");

// cnc_rdparam_ext: one parameter per record.
struct IODBPRM {
    FocasLong datano;
    short type;
    short axis;
    short info;
    short unit;
    struct {
        FocasLong prm_val;
        FocasLong dec_val;
    } data[MAX_AXIS];
};

// The calls, with the vendor's names and argument order.
class FocasLibrary {
public:
    virtual ~FocasLibrary() = default;
    virtual short cnc_allclibhndl3(const char* ip, unsigned short port, long timeout,
                                   unsigned short* handle) = 0;
    virtual short cnc_statinfo(unsigned short handle, ODBST* status) = 0;
    virtual short cnc_rddynamic2(unsigned short handle, short axis, short length, ODBDY2* dynamic) = 0;
    virtual short cnc_rdparam_ext(unsigned short handle, FocasLong* numbers, short count,
                                  IODBPRM* params) = 0;
    virtual short cnc_freelibhndl(unsigned short handle) = 0;
};

// The vendor library loaded with dlopen. open() gives nullptr and the loader's reason
// when the file is missing or lacks one of the five functions. A loaded library is
// never unloaded (handles of it may live in devices until the process ends).
class DynamicFocasLibrary : public FocasLibrary {
public:
    static std::shared_ptr<DynamicFocasLibrary> open(const std::string& path, std::string& error);

    short cnc_allclibhndl3(const char* ip, unsigned short port, long timeout,
                           unsigned short* handle) override;
    short cnc_statinfo(unsigned short handle, ODBST* status) override;
    short cnc_rddynamic2(unsigned short handle, short axis, short length, ODBDY2* dynamic) override;
    short cnc_rdparam_ext(unsigned short handle, FocasLong* numbers, short count,
                          IODBPRM* params) override;
    short cnc_freelibhndl(unsigned short handle) override;

    using AllocFn = short (*)(const char*, unsigned short, long, unsigned short*);
    using StatFn = short (*)(unsigned short, ODBST*);
    using DynFn = short (*)(unsigned short, short, short, ODBDY2*);
    using ParamFn = short (*)(unsigned short, FocasLong*, short, IODBPRM*);
    using FreeFn = short (*)(unsigned short);

private:
    DynamicFocasLibrary() = default;
    AllocFn alloc_ = nullptr;
    StatFn stat_ = nullptr;
    DynFn dyn_ = nullptr;
    ParamFn param_ = nullptr;
    FreeFn free_ = nullptr;
};

// One simulated control. Every field can be changed while a device polls it.
struct SimulatedCnc {
    bool reachable = true;
    short aut = 0;
    short run = 0;
    short emergency = 0;
    FocasLong seqnum = 0;
    std::map<FocasLong, FocasLong> parameters;  // number -> first value
    // Results forced per call ("cnc_statinfo", ...): the call fails with the code
    // while `times` is above 0 (each failing call counts down; -1 = for ever).
    struct Failure {
        short code = EW_OK;
        int times = 0;
    };
    std::map<std::string, Failure> failures;
    // Calls seen, by function name.
    std::map<std::string, int> calls;
};

// Controls addressed by "ip:port"; an address never scripted reaches a control with
// the defaults (or the text given to setDefaults). Handles are numbered from 1 and are
// valid until freed or until their control becomes unreachable.
class SimulatedFocasLibrary : public FocasLibrary {
public:
    short cnc_allclibhndl3(const char* ip, unsigned short port, long timeout,
                           unsigned short* handle) override;
    short cnc_statinfo(unsigned short handle, ODBST* status) override;
    short cnc_rddynamic2(unsigned short handle, short axis, short length, ODBDY2* dynamic) override;
    short cnc_rdparam_ext(unsigned short handle, FocasLong* numbers, short count,
                          IODBPRM* params) override;
    short cnc_freelibhndl(unsigned short handle) override;

    // Runs `edit` on the control at the address under the simulator's lock.
    template <typename Edit>
    void script(const std::string& ip, unsigned short port, Edit edit) {
        std::lock_guard<std::mutex> lock(mutex_);
        edit(cncLocked(ip, port));
    }
    // A copy of the control's state (calls included).
    SimulatedCnc state(const std::string& ip, unsigned short port);
    // Handles currently open.
    int openHandles() const;

    // The values a control starts with, as "aut=1;run=3;emergency=0;seqnum=70000;6711=42;"
    // (a number key is a parameter). Unknown keys are ignored; false on a malformed pair.
    bool setDefaults(const std::string& text);

private:
    SimulatedCnc& cncLocked(const std::string& ip, unsigned short port);
    // The control of a valid handle, or nullptr (and the error in `code`).
    SimulatedCnc* handleLocked(unsigned short handle, const char* call, short& code);
    static bool failLocked(SimulatedCnc& cnc, const char* call, short& code);

    mutable std::mutex mutex_;
    std::map<std::string, SimulatedCnc> cncs_;
    std::map<unsigned short, std::string> handles_;
    unsigned short nextHandle_ = 1;
    SimulatedCnc defaults_;
};

// The backend a device uses: the process-wide simulator for a simulated device, else
// the library named by VEXO_FOCAS_LIBRARY. `library` is empty and `error` tells why
// ("FOCAS library not available: ...") when there is none.
struct FocasBackend {
    std::shared_ptr<FocasLibrary> library;
    std::string error;
};
FocasBackend selectFocasBackend(bool simulated);

// The process-wide simulator. Its defaults come from VEXO_FOCAS_SIMULATION when set.
std::shared_ptr<SimulatedFocasLibrary> sharedFocasSimulator();

}  // namespace vexo::platform::focas
