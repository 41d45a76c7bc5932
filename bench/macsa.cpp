// MACSA ID units at scale: 20 units, each with its Zebra printer, every unit and every
// printer on its own scripted TCP peer, polled once a second by the devices' ticks (a
// 10 ms main loop), with the embedded OPC UA server running.
//
// Figures: gateway CPU per poll (one status request to the unit and one to its
// printer; the peers run in a child process, so getrusage is the gateway's alone),
// and the latency from a new status at the unit to its "total_counter" variable on
// the OPC UA server (all 20 units change at once, repeatedly, at a random moment of
// the poll period).
//
//     bench_macsa [seconds of steady polling, default 60]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/PeripheralBench.h"
#include "core/Log.h"
#include "data/DataManager.h"
#include "link/QueueManager.h"
#include "machines/DeviceManager.h"
#include "machines/OPCUAServerDevice.h"
#include "machines/OPCUATestClient.h"
#include "printers/MACSAIDBlocksZebraDevice.h"
#include "printers/MACSAIDTestSupport.h"
#include "printers/PrinterTestSupport.h"
#include "support/TcpPeer.cpp"  // the peers live in the child process only

using namespace vexo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kUnits = 20;

std::string statusRequest() { return test::text(macsa::statusRequest()); }

// A status reply with the given total counter and no alarm.
std::string statusReply(uint32_t total) {
    macsa::UnitStatus s;
    s.total = total;
    return test::statusReply(s);
}

struct Child {
    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;
    std::vector<uint16_t> unitPorts, printerPorts;
};

// Peer process: a unit and a printer peer per unit. Commands: 'f' raises every unit's
// total counter, 'q' reports the number of unit status requests answered, 'x' exits.
Child startPeers() {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) std::exit(1);
    pid_t pid = fork();
    if (pid == 0) {
        close(down[1]);
        close(up[0]);
        std::vector<std::unique_ptr<test::TcpPeer>> units, printers;
        uint32_t total = 1;
        for (int i = 0; i < kUnits; ++i) {
            units.push_back(std::make_unique<test::TcpPeer>());
            units.back()->reply(statusRequest(), {statusReply(total)});
            printers.push_back(std::make_unique<test::TcpPeer>());
            printers.back()->reply("~HS", {test::zebraReply(0, 1)});
            uint16_t ports[2] = {units.back()->port(), printers.back()->port()};
            (void)!write(up[1], ports, sizeof ports);
        }
        char c;
        while (read(down[0], &c, 1) == 1) {
            if (c == 'f') {
                ++total;
                for (auto& u : units) u->reply(statusRequest(), {statusReply(total)});
                (void)!write(up[1], &c, 1);
            } else if (c == 'q') {
                long n = 0;
                for (auto& u : units) n += static_cast<long>(u->received().size() / statusRequest().size());
                (void)!write(up[1], &n, sizeof n);
            } else {
                break;
            }
        }
        _exit(0);
    }
    close(down[0]);
    close(up[1]);
    Child child{pid, down[1], up[0], {}, {}};
    for (int i = 0; i < kUnits; ++i) {
        uint16_t ports[2];
        if (read(child.fromChild, ports, sizeof ports) != sizeof ports) std::exit(1);
        child.unitPorts.push_back(ports[0]);
        child.printerPorts.push_back(ports[1]);
    }
    return child;
}

long requestsAnswered(const Child& c) {
    (void)!write(c.toChild, "q", 1);
    long n = 0;
    (void)!read(c.fromChild, &n, sizeof n);
    return n;
}

uint32_t totalOf(UA_UInt16 ns) { return bench::readScalar<UA_UInt32>(ns, "total_counter", UA_TYPES[UA_TYPES_UINT32]); }

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    Child peers = startPeers();  // before any thread of this process exists

    test::IoThread io;
    auto manager = bench::startGatewayWithOpcUaServer();

    std::vector<std::shared_ptr<MACSAIDBlocksZebraDevice>> units;
    for (int i = 0; i < kUnits; ++i) {
        ConnectionParams p;
        p.ip = p.ip2 = "127.0.0.1";
        p.port = peers.unitPorts[i];
        p.port2 = peers.printerPorts[i];
        char id[8];
        std::snprintf(id, sizeof id, "%03d", 300 + i);
        auto d = std::make_shared<MACSAIDBlocksZebraDevice>(id, p, io.context());
        manager->registerDevice(id, d);
        manager->connectDevice(d);
        d->addOPCUANodes();
        d->addOPCUAMethods();
        units.push_back(d);
    }

    std::atomic<bool> run{true};
    std::thread mainLoop([&] {
        while (run) {
            for (auto& d : units) d->tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    auto allUp = [&] {
        return std::all_of(units.begin(), units.end(), [](auto& d) {
            return d->isConnected() && d->getPrinter().getState() == TcpPeripheral::CONNECTED;
        });
    };
    while (!allUp()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::seconds(2));

    // Steady polling.
    const long requests0 = requestsAnswered(peers);
    const double cpu0 = bench::cpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = bench::cpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const long polls = requestsAnswered(peers) - requests0;

    // Latency: every unit's total counter changes at once; each variable is watched.
    std::vector<UA_UInt16> ns;
    for (auto& d : units) ns.push_back(d->getPrinter().getNamespaceIndex());
    const std::vector<double> latencies = bench::changeLatencies(
        20, ns.size(), [&](size_t i) { return totalOf(ns[i]); },
        [&] {
            char ack;
            (void)!write(peers.toChild, "f", 1);
            (void)!read(peers.fromChild, &ack, 1);
        });

    run = false;
    mainLoop.join();
    manager->stopAll(false);
    (void)!write(peers.toChild, "x", 1);
    waitpid(peers.pid, nullptr, 0);

    std::printf("MACSA ID units: %d units with a Zebra printer each, on scripted peers, %d s of polling (%.1f s wall)\n",
                kUnits, seconds, wall);
    std::printf("unit status polls answered: %ld (%.2f per unit per second)\n", polls, polls / wall / kUnits);
    std::printf("gateway CPU: %.3f s = %.4f core; per poll (unit and printer) %.1f us\n", cpu, cpu / wall,
                polls ? cpu / polls * 1e6 : 0.0);
    std::printf("new status at the unit -> \"total_counter\" on the OPC UA server: %zu samples, p50 %.0f ms, p99 %.0f ms\n",
                latencies.size(), bench::percentile(latencies, 0.5), bench::percentile(latencies, 0.99));
    return 0;
}
