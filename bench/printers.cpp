// Label printers at scale: 50 Zebra printers, each on its own scripted TCP peer, polled
// for their status once a second by the devices' ticks (a 10 ms main loop), with the
// embedded OPC UA server running.
//
// Figures: gateway CPU per status poll and resident memory per printer (the peers run
// in a child process, so getrusage and /proc/self/statm are the gateway's alone), and
// the latency from a status change at the peer to the printer's "ready" variable on
// the OPC UA server (all 50 printers change at once, repeatedly).
//
//     bench_printers [seconds of steady polling, default 60]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/PeripheralBench.h"
#include "core/ConfigManager.h"
#include "core/Log.h"
#include "data/DataManager.h"
#include "link/QueueManager.h"
#include "machines/DeviceManager.h"
#include "machines/OPCUAServerDevice.h"
#include "machines/OPCUATestClient.h"
#include "printers/PrinterTestSupport.h"
#include "printers/ZebraPrinterDevice.h"
#include "support/TcpPeer.cpp"  // the peers live in the child process only

using namespace vexo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPrinters = 50;

struct Child {
    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;
    std::vector<uint16_t> ports;
};

// Peer process: 50 peers answering "~HS". Commands: 'f' flips every printer's status
// (paper out on/off), 'q' reports the number of status requests answered, 'x' exits.
Child startPeers() {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) std::exit(1);
    pid_t pid = fork();
    if (pid == 0) {
        close(down[1]);
        close(up[0]);
        std::vector<std::unique_ptr<test::TcpPeer>> peers;
        for (int i = 0; i < kPrinters; ++i) {
            peers.push_back(std::make_unique<test::TcpPeer>());
            peers.back()->reply("~HS", {test::zebraReply(0, 1)});
            uint16_t port = peers.back()->port();
            (void)!write(up[1], &port, sizeof port);
        }
        unsigned bits = 0;
        char c;
        while (read(down[0], &c, 1) == 1) {
            if (c == 'f') {
                bits ^= 1u;
                for (auto& p : peers) p->reply("~HS", {test::zebraReply(bits, 1)});
                (void)!write(up[1], &c, 1);
            } else if (c == 'q') {
                long n = 0;
                for (auto& p : peers) n += static_cast<long>(p->received().size() / 3);
                (void)!write(up[1], &n, sizeof n);
            } else {
                break;
            }
        }
        _exit(0);
    }
    close(down[0]);
    close(up[1]);
    Child child{pid, down[1], up[0], {}};
    for (int i = 0; i < kPrinters; ++i) {
        uint16_t port = 0;
        if (read(child.fromChild, &port, sizeof port) != sizeof port) std::exit(1);
        child.ports.push_back(port);
    }
    return child;
}

long requestsAnswered(const Child& c) {
    (void)!write(c.toChild, "q", 1);
    long n = 0;
    (void)!read(c.fromChild, &n, sizeof n);
    return n;
}

long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

bool readyOf(UA_UInt16 ns) { return bench::readScalar<UA_Boolean>(ns, "ready", UA_TYPES[UA_TYPES_BOOLEAN]); }

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    Child peers = startPeers();  // before any thread of this process exists

    test::IoThread io;
    auto manager = bench::startGatewayWithOpcUaServer();
    const long rssBefore = residentKiB();

    std::vector<std::shared_ptr<ZebraPrinterDevice>> printers;
    for (int i = 0; i < kPrinters; ++i) {
        ConnectionParams p;
        p.ip = "127.0.0.1";
        p.port = peers.ports[i];
        char id[8];
        std::snprintf(id, sizeof id, "%03d", 200 + i);
        auto d = std::make_shared<ZebraPrinterDevice>(id, p, io.context());
        manager->registerDevice(id, d);
        manager->connectDevice(d);
        d->addOPCUANodes();
        d->addOPCUAMethods();
        printers.push_back(d);
    }

    std::atomic<bool> run{true};
    std::thread mainLoop([&] {
        while (run) {
            for (auto& d : printers) d->tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    while (std::any_of(printers.begin(), printers.end(), [](auto& d) { return !d->isConnected(); }))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long rssAfter = residentKiB();

    // Steady polling.
    const long requests0 = requestsAnswered(peers);
    const double cpu0 = bench::cpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = bench::cpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const long polls = requestsAnswered(peers) - requests0;

    // Latency: every printer's status changes at once; each "ready" is watched.
    std::vector<UA_UInt16> ns;
    for (auto& d : printers) ns.push_back(d->getPrinter().getNamespaceIndex());
    const std::vector<double> latencies = bench::changeLatencies(
        20, ns.size(), [&](size_t i) { return readyOf(ns[i]); },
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

    std::printf("printers: %d Zebra printers on scripted peers, %d s of polling (%.1f s wall)\n", kPrinters, seconds,
                wall);
    std::printf("status polls answered: %ld (%.1f per printer per second)\n", polls, polls / wall / kPrinters);
    std::printf("gateway CPU: %.3f s = %.4f core; per status poll %.1f us\n", cpu, cpu / wall,
                polls ? cpu / polls * 1e6 : 0.0);
    std::printf("resident memory: %ld KiB before, %ld KiB with the printers connected: %.1f KiB per printer\n",
                rssBefore, rssAfter, static_cast<double>(rssAfter - rssBefore) / kPrinters);
    std::printf("status change at the peer -> \"ready\" on the OPC UA server: %zu samples, p50 %.0f ms, p99 %.0f ms\n",
                latencies.size(), bench::percentile(latencies, 0.5), bench::percentile(latencies, 0.99));
    return 0;
}
