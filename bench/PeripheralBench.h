#pragma once
// What the peripheral benchmarks (label printers, marking units) share: the
// gateway's OPC UA server started on a free loopback port, reading one of its
// variables, the process's CPU time, percentiles, and the latency from a change at
// the peers to the OPC UA variables that show it.
#include <sys/resource.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Log.h"
#include "link/QueueManager.h"
#include "machines/DeviceManager.h"
#include "machines/OPCUAServerDevice.h"
#include "machines/OPCUATestClient.h"

namespace vexo::bench {

// Errors only in the log, a memory queue "001", and the OPC UA server device
// started on a free loopback port; returns the device manager the peripherals join.
inline std::shared_ptr<DeviceManager> startGatewayWithOpcUaServer() {
    SetReportingLevel(logERROR);
    setenv("VEXO_OPCUA_PORT", std::to_string(test::freeLoopbackPort()).c_str(), 1);
    setenv("VEXO_OPCUA_HOST", "127.0.0.1", 1);
    QueueManager::getInstance()->addDefaultMemoryQueue();
    auto manager = DeviceManager::getInstance();
    manager->registerDevice("011", std::make_shared<OPCUAServerDevice>("011", ConnectionParams{}));
    manager->startAll();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return manager;
}

// The scalar value of the server's variable `name` in namespace ns, or T{} when it
// is missing or of another type.
template <class T>
T readScalar(UA_UInt16 ns, const char* name, const UA_DataType& type) {
    T value{};
    OPCUAServerDevice::withServer([&](UA_Server* server) {
        UA_Variant v;
        UA_Variant_init(&v);
        if (UA_Server_readValue(server, UA_NODEID_STRING(ns, const_cast<char*>(name)), &v) == UA_STATUSCODE_GOOD &&
            UA_Variant_hasScalarType(&v, &type))
            value = *static_cast<T*>(v.data);
        UA_Variant_clear(&v);
    });
    return value;
}

inline double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

// `rounds` times: waits a random part of a second (a real change comes at any
// moment of the poll period), calls `change` (which returns once the peers answer
// differently), then watches the `count` values read by `read(i)` and records, in
// milliseconds, when each differs from its value before the change (at most 10 s).
template <class Read>
std::vector<double> changeLatencies(int rounds, size_t count, Read read, const std::function<void()>& change) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> latencies;
    for (int round = 0; round < rounds; ++round) {
        std::vector<decltype(read(0))> before;
        for (size_t i = 0; i < count; ++i) before.push_back(read(i));
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1000));
        change();
        const auto changed = Clock::now();
        std::vector<bool> done(count, false);
        size_t left = count;
        while (left > 0 && Clock::now() - changed < std::chrono::seconds(10)) {
            for (size_t i = 0; i < count; ++i) {
                if (done[i] || read(i) == before[i]) continue;
                done[i] = true;
                --left;
                latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - changed).count());
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
    return latencies;
}

}  // namespace vexo::bench
