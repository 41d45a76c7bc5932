#pragma once
// Snap7's own server on a loopback port, serving data blocks, merkers, inputs,
// outputs, timers and counters from buffers the test owns. Header-only so the
// benchmark programs can use it too. Snap7 cannot report the port it bound, so a free
// port is chosen first (support/FreePort.h).
#include <netinet/in.h>
#include <snap7.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "support/FreePort.h"

namespace vexo::testing {

inline int freeLoopbackPort() { return testsupport::freeLoopbackPort(); }

class S7TestServer {
public:
    // Area codes of Srv_RegisterArea.
    enum AreaCode { PE = srvAreaPE, PA = srvAreaPA, MK = srvAreaMK, CT = srvAreaCT, TM = srvAreaTM, DB = srvAreaDB };

    S7TestServer() : server_(Srv_Create()) {}
    ~S7TestServer() {
        stop();
        Srv_Destroy(&server_);
    }

    // The buffer served for an area (and DB number); created zero-filled on first use.
    // The server keeps a pointer into it: change its bytes, never its size.
    std::vector<uint8_t>& area(AreaCode code, int number = 0, size_t size = 256) {
        auto& b = buffers_[{code, number}];
        if (!b) {
            b = std::make_unique<std::vector<uint8_t>>(size, 0);
            if (Srv_RegisterArea(server_, code, static_cast<word>(number), b->data(), static_cast<int>(b->size())) != 0)
                throw std::runtime_error("Srv_RegisterArea failed");
        }
        return *b;
    }

    int start(int port = 0) {
        port_ = port ? port : freeLoopbackPort();
        uint16_t p = static_cast<uint16_t>(port_);
        Srv_SetParam(server_, p_u16_LocalPort, &p);
        if (Srv_StartTo(server_, "127.0.0.1") != 0) throw std::runtime_error("Srv_StartTo failed");
        return port_;
    }
    void stop() { Srv_Stop(server_); }
    S7Object handle() const { return server_; }
    int port() const { return port_; }

private:
    S7Object server_;
    int port_ = 0;
    std::map<std::pair<int, int>, std::unique_ptr<std::vector<uint8_t>>> buffers_;
};

}  // namespace vexo::testing
