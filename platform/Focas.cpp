/*
 * Two interchangeable backends for the controller calls: one forwards to a library loaded at run
 * time, the other answers from scripted state in memory. selectFocasBackend picks one, and a
 * caller then opens a handle, reads with it and frees it. In the simulator a handle leads to an
 * address key and the key to a control, which a first use of the address creates from the current
 * defaults. One mutex guards the handles, controls and defaults, and helpers ending in Locked
 * expect it to be held.
 */
#include "platform/Focas.h"

#include <dlfcn.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace vexo::platform::focas {

// ---------------------------------------------------------------- vendor library

std::shared_ptr<DynamicFocasLibrary> DynamicFocasLibrary::open(const std::string& path, std::string& error) {
    // Libraries once loaded stay loaded; one object per path serves every device.
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<DynamicFocasLibrary>> loaded;
    // Held through the whole load, so two devices opening the same path at once load it once and
    // share the object.
    std::lock_guard<std::mutex> lock(mutex);
    if (auto it = loaded.find(path); it != loaded.end()) return it->second;

    // RTLD_NOW makes unresolved symbols fail here instead of at a first call; RTLD_LOCAL keeps the
    // library's symbols from resolving those of libraries loaded later.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        error = why ? why : ("cannot load " + path);
        return nullptr;
    }
    std::shared_ptr<DynamicFocasLibrary> lib(new DynamicFocasLibrary());
    auto resolve = [&](const char* name) -> void* {
        void* sym = ::dlsym(handle, name);
        if (!sym && error.empty()) error = path + " has no function " + name;
        return sym;
    };
    // The caller's string may hold old text, and below a non-empty error means a missing function.
    // resolve keeps just the first missing name.
    error.clear();
    lib->alloc_ = reinterpret_cast<AllocFn>(resolve("cnc_allclibhndl3"));
    lib->stat_ = reinterpret_cast<StatFn>(resolve("cnc_statinfo"));
    lib->dyn_ = reinterpret_cast<DynFn>(resolve("cnc_rddynamic2"));
    lib->param_ = reinterpret_cast<ParamFn>(resolve("cnc_rdparam_ext"));
    lib->free_ = reinterpret_cast<FreeFn>(resolve("cnc_freelibhndl"));
    if (!error.empty()) {
        ::dlclose(handle);
        return nullptr;
    }
    // Only complete libraries are remembered; after a failure the next open with this path tries
    // again.
    loaded[path] = lib;
    return lib;
}

// The forwarding calls need no null check: the constructor is private and open() hands out an
// object only when all its pointers were resolved.
short DynamicFocasLibrary::cnc_allclibhndl3(const char* ip, unsigned short port, long timeout,
                                            unsigned short* handle) {
    return alloc_(ip, port, timeout, handle);
}
short DynamicFocasLibrary::cnc_statinfo(unsigned short handle, ODBST* status) { return stat_(handle, status); }
short DynamicFocasLibrary::cnc_rddynamic2(unsigned short handle, short axis, short length, ODBDY2* dynamic) {
    return dyn_(handle, axis, length, dynamic);
}
short DynamicFocasLibrary::cnc_rdparam_ext(unsigned short handle, FocasLong* numbers, short count,
                                           IODBPRM* params) {
    return param_(handle, numbers, count, params);
}
short DynamicFocasLibrary::cnc_freelibhndl(unsigned short handle) { return free_(handle); }

// ---------------------------------------------------------------- simulator

namespace {
std::string endpoint(const std::string& ip, unsigned short port) { return ip + ":" + std::to_string(port); }
}  // namespace

// The reference stays good while other controls are added, since std::map does not move its
// elements and no code here erases one.
SimulatedCnc& SimulatedFocasLibrary::cncLocked(const std::string& ip, unsigned short port) {
    auto key = endpoint(ip, port);
    auto it = cncs_.find(key);
    if (it == cncs_.end()) it = cncs_.emplace(key, defaults_).first;
    return it->second;
}

// Counts the call even when it is about to fail. With times = 2 the next two calls fail (2 to 1 to
// 0) and the third goes through; a negative value is never counted down, so it fails for ever.
bool SimulatedFocasLibrary::failLocked(SimulatedCnc& cnc, const char* call, short& code) {
    cnc.calls[call]++;
    auto it = cnc.failures.find(call);
    if (it == cnc.failures.end() || it->second.times == 0) return false;
    code = it->second.code;
    if (it->second.times > 0) it->second.times--;
    return true;
}

// An unknown handle is answered before any control is found, so that call is not counted. A
// scripted failure comes before the reachability test and its code wins over EW_SOCKET. The handle
// stays in the table while the control is unreachable and works again once it is reachable.
SimulatedCnc* SimulatedFocasLibrary::handleLocked(unsigned short handle, const char* call, short& code) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) {
        code = EW_HANDLE;
        return nullptr;
    }
    SimulatedCnc& cnc = cncs_.at(it->second);
    if (failLocked(cnc, call, code)) return nullptr;
    if (!cnc.reachable) {
        code = EW_SOCKET;
        return nullptr;
    }
    return &cnc;
}

short SimulatedFocasLibrary::cnc_allclibhndl3(const char* ip, unsigned short port, long /*timeout*/,
                                              unsigned short* handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    SimulatedCnc& cnc = cncLocked(ip ? ip : "", port);
    short code = EW_OK;
    if (failLocked(cnc, "cnc_allclibhndl3", code)) return code;
    if (!cnc.reachable) return EW_SOCKET;
    unsigned short h = nextHandle_++;
    // After 65535 the counter wraps to 0, which is skipped, so 0 is never given out as a handle.
    if (nextHandle_ == 0) nextHandle_ = 1;
    handles_[h] = endpoint(ip ? ip : "", port);
    *handle = h;
    return EW_OK;
}

short SimulatedFocasLibrary::cnc_statinfo(unsigned short handle, ODBST* status) {
    std::lock_guard<std::mutex> lock(mutex_);
    short code = EW_OK;
    SimulatedCnc* cnc = handleLocked(handle, "cnc_statinfo", code);
    if (!cnc) return code;
    std::memset(status, 0, sizeof(*status));
    status->aut = cnc->aut;
    status->run = cnc->run;
    status->emergency = cnc->emergency;
    return EW_OK;
}

short SimulatedFocasLibrary::cnc_rddynamic2(unsigned short handle, short axis, short length,
                                            ODBDY2* dynamic) {
    std::lock_guard<std::mutex> lock(mutex_);
    short code = EW_OK;
    SimulatedCnc* cnc = handleLocked(handle, "cnc_rddynamic2", code);
    if (!cnc) return code;
    // Accepts 28 bytes (two shorts and six 32-bit fields, up to pos) to 540, the full record. The
    // lower bound guarantees that axis and seqnum, written below, lie inside the caller's length.
    if (length < static_cast<short>(offsetof(ODBDY2, pos)) || length > static_cast<short>(sizeof(ODBDY2)))
        return 2;  // EW_LENGTH
    // Clears just the length the caller gave, as its buffer may be shorter than the full record.
    std::memset(dynamic, 0, static_cast<size_t>(length));
    dynamic->axis = axis;
    dynamic->seqnum = cnc->seqnum;
    return EW_OK;
}

short SimulatedFocasLibrary::cnc_rdparam_ext(unsigned short handle, FocasLong* numbers, short count,
                                             IODBPRM* params) {
    std::lock_guard<std::mutex> lock(mutex_);
    short code = EW_OK;
    SimulatedCnc* cnc = handleLocked(handle, "cnc_rdparam_ext", code);
    if (!cnc) return code;
    for (short i = 0; i < count; ++i) {
        std::memset(&params[i], 0, sizeof(IODBPRM));
        params[i].datano = numbers[i];
        params[i].axis = 0;
        auto it = cnc->parameters.find(numbers[i]);
        // A parameter that was not scripted reads as 0 with EW_OK, not as an error; the remaining
        // data entries stay zero.
        params[i].data[0].prm_val = it == cnc->parameters.end() ? 0 : it->second;
    }
    return EW_OK;
}

short SimulatedFocasLibrary::cnc_freelibhndl(unsigned short handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return EW_HANDLE;
    SimulatedCnc& cnc = cncs_.at(it->second);
    // Erased before the scripted failure is looked at, so the handle is gone even when the call
    // reports an error. Reachability is not tested here.
    handles_.erase(it);
    short code = EW_OK;
    if (failLocked(cnc, "cnc_freelibhndl", code)) return code;
    return EW_OK;
}

// Asking for an address not used before creates its control, with the defaults of that moment.
SimulatedCnc SimulatedFocasLibrary::state(const std::string& ip, unsigned short port) {
    std::lock_guard<std::mutex> lock(mutex_);
    return cncLocked(ip, port);
}

int SimulatedFocasLibrary::openHandles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(handles_.size());
}

// Starts from a fresh SimulatedCnc, so keys left out return to their built-in values rather than
// keeping earlier defaults. Controls that already exist are not changed.
bool SimulatedFocasLibrary::setDefaults(const std::string& text) {
    SimulatedCnc d;
    size_t pos = 0;
    bool ok = true;
    while (pos < text.size()) {
        size_t end = text.find(';', pos);
        if (end == std::string::npos) end = text.size();
        std::string pair = text.substr(pos, end - pos);
        pos = end + 1;
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        if (eq == std::string::npos) {
            // A bad pair only turns the result false: "aut=1;bad;run=3" returns false but still
            // sets aut to 1 and run to 3.
            ok = false;
            continue;
        }
        std::string key = pair.substr(0, eq);
        char* stop = nullptr;
        // Kept in a named variable because stop points into its text after strtol returns.
        std::string valueText = pair.substr(eq + 1);
        long value = std::strtol(valueText.c_str(), &stop, 10);
        // "12x" leaves stop at the x and is refused; an empty value needs its own test, since stop
        // is then already at the terminator.
        if (valueText.empty() || *stop != '\0') {
            ok = false;
            continue;
        }
        if (key == "aut") d.aut = static_cast<short>(value);
        else if (key == "run") d.run = static_cast<short>(value);
        else if (key == "emergency") d.emergency = static_cast<short>(value);
        else if (key == "seqnum") d.seqnum = static_cast<FocasLong>(value);
        else if (key == "reachable") d.reachable = value != 0;
        else if (!key.empty() && key.find_first_not_of("0123456789") == std::string::npos)
            d.parameters[static_cast<FocasLong>(std::strtol(key.c_str(), nullptr, 10))] = static_cast<FocasLong>(value);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    defaults_ = d;
    return ok;
}

std::shared_ptr<SimulatedFocasLibrary> sharedFocasSimulator() {
    // Built once, on first use, so later changes to the environment variable have no effect.
    static std::shared_ptr<SimulatedFocasLibrary> sim = [] {
        auto s = std::make_shared<SimulatedFocasLibrary>();
        if (const char* text = std::getenv("VEXO_FOCAS_SIMULATION")) s->setDefaults(text);
        return s;
    }();
    return sim;
}

FocasBackend selectFocasBackend(bool simulated) {
    FocasBackend backend;
    if (simulated) {
        backend.library = sharedFocasSimulator();
        return backend;
    }
    const char* path = std::getenv("VEXO_FOCAS_LIBRARY");
    // A variable set to an empty text counts as not set.
    if (!path || !*path) {
        backend.error = "FOCAS library not available: VEXO_FOCAS_LIBRARY names no library";
        return backend;
    }
    std::string error;
    backend.library = DynamicFocasLibrary::open(path, error);
    if (!backend.library) backend.error = "FOCAS library not available: " + error;
    return backend;
}

}  // namespace vexo::platform::focas
