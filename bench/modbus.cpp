// Polling cost of the Modbus device and the latency from a register change at the
// server to its DB message in queue "001".
//
// The libmodbus server runs in a child process, so the CPU time measured here
// (getrusage of this process) is the gateway's alone: device threads, publish pass and
// queue. Each device has one block of 125 WORD registers; every register of the server
// changes every 100 ms, so every poll stores changed values.
#include <modbus.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/ConfigManager.h"
#include "core/Log.h"
#include "data/DataBlock.h"
#include "data/DataManager.h"
#include "link/QueueManager.h"
#include "link/QueueMemory.h"
#include "machines/DeviceManager.h"
#include "machines/ModBusDevice.h"
#include "machines/ModbusTestServer.h"

using namespace vexo;
using Clock = std::chrono::steady_clock;

namespace {

// 125 is the most registers that one Modbus read request may ask for, so a device's block fits in
// a single request. pollingCost relies on that: it turns requests into registers by multiplying
// with this number.
constexpr int kRegisters = 125;

// The parent's view of the server process: toChild carries one-letter commands and fromChild the
// binary answers. The holder owns both descriptors until stopServer closes them.
struct Child {
    pid_t pid = -1;
    int port = 0;
    int toChild = -1;
    int fromChild = -1;
};

// Server process: answers requests; on 'q' reports its request count, on 'x' exits.
Child startServer(bool changing) {
    // down takes commands from parent to child, up takes the port and the counts back.
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) std::exit(1);
    pid_t pid = fork();
    if (pid == 0) {
        // The child must drop its own copy of the command pipe's write end. While it held one,
        // read() below could not report end of file after the parent is gone, and the child would
        // wait forever.
        close(down[1]);
        close(up[0]);
        vexo::testing::ModbusTestServer server(1000);
        // The port is known only once the server has started, so it goes to the parent as the
        // first thing on the pipe, as a raw int that both sides read with the same size.
        int port = server.start();
        (void)!write(up[1], &port, sizeof port);
        std::atomic<bool> run{true};
        std::thread changer([&] {
            // k grows by one per pass, so each register the loop writes gets a new value each
            // time: register 5 goes from 6 to 7. The sum wraps at 65536 through the cast. Register
            // 0 is left out and keeps its value.
            uint16_t k = 0;
            // With changing false the loop ends at once, but the thread object stays joinable, so
            // the shutdown below is the same for both kinds of server.
            while (run && changing) {
                ++k;
                for (int r = 1; r < kRegisters; ++r) server.setRegister(r, uint16_t(k + r));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        char c;
        // Ends on 'x', on an unknown letter, and also on end of file, so the child does not
        // outlive a parent that exited without calling stopServer.
        while (read(down[0], &c, 1) == 1) {
            if (c == 'q') {
                long n = server.requests();
                (void)!write(up[1], &n, sizeof n);
            } else {
                break;
            }
        }
        // The changer writes through server, so it has to be joined before the server is stopped.
        run = false;
        changer.join();
        server.stop();
        // _exit skips the exit handlers and the flushing of stdio buffers. After the fork the
        // child holds a copy of whatever the parent had not yet printed, and a normal exit could
        // print it a second time.
        _exit(0);
    }
    close(down[0]);
    close(up[1]);
    Child child;
    child.pid = pid;
    child.toChild = down[1];
    child.fromChild = up[0];
    // Blocks until the child has sent its port. As the parent has closed its copy of up[1], a
    // child that dies early gives end of file and a short read instead of a hang.
    if (read(child.fromChild, &child.port, sizeof child.port) != sizeof child.port) std::exit(1);
    return child;
}

// Asks for the count and waits for the answer, one exchange at a time, since nothing in the reply
// says which question it belongs to. Callers take the difference of two readings. A failed read
// gives -1.
long serverRequests(const Child& c) {
    char q = 'q';
    long n = 0;
    (void)!write(c.toChild, &q, 1);
    if (read(c.fromChild, &n, sizeof n) != sizeof n) return -1;
    return n;
}

// Waits for the child to exit before closing the pipes, so no zombie is left and the next server
// starts only when this one is gone.
void stopServer(Child& c) {
    char x = 'x';
    (void)!write(c.toChild, &x, 1);
    waitpid(c.pid, nullptr, 0);
    close(c.toChild);
    close(c.fromChild);
}

// User plus system time of all threads of this process. RUSAGE_SELF leaves out child processes,
// which is what keeps the server's cost out of the figures.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Puts the shared singletons back to a known state, so blocks and messages of an earlier run don't
// count in the next. The reset comes before setMode, which it would otherwise undo; callers with
// settings of their own must likewise apply them after this call.
std::shared_ptr<QueueMemory> freshMemory() {
    ConfigManager::getInstance()->resetToDefaults();
    ConfigManager::getInstance()->setMode(1);
    DataManager::getInstance()->clearDataBlocks();
    QueueManager::getInstance()->removeQueue("001");
    auto q = std::make_shared<QueueMemory>("001");
    q->open();
    QueueManager::getInstance()->addQueue("001", q);
    return q;
}

// Builds n devices that each own one block, named "B" plus the device id, with items R0 to R124.
// All of them poll the same server, so its request count is the sum over the devices. latency()
// depends on the first block being named "B200".
std::vector<std::shared_ptr<ModBusDevice>> makeDevices(int n, int port, std::chrono::milliseconds period) {
    std::vector<std::shared_ptr<ModBusDevice>> devices;
    for (int i = 0; i < n; ++i) {
        ModbusParams p;
        p.ip = "127.0.0.1";
        p.port = port;
        const std::string id = std::to_string(200 + i);  // "200" ... "249"
        auto d = std::make_shared<ModBusDevice>(id, p);
        d->setPollPeriod(period);
        std::string name = "B";
        name.append(id);
        auto b = std::make_shared<DataBlock>(name, "0", name, 0, d);
        for (int r = 0; r < kRegisters; ++r) {
            std::string item = "R";
            item.append(std::to_string(r));
            b->addData(item, WORD, 1, 1, false, "", 1000, 1, "");
        }
        DataManager::getInstance()->addDataBlock(b);
        DeviceManager::getInstance()->registerDevice(id, d);
        devices.push_back(d);
    }
    return devices;
}

// One device polling `blocks` blocks of `registers` WORD registers each (addresses
// 0..registers-1, all read every pass).
std::shared_ptr<ModBusDevice> makeBlockDevice(int port, int blocks, int registers) {
    ModbusParams p;
    p.ip = "127.0.0.1";
    p.port = port;
    auto d = std::make_shared<ModBusDevice>("300", p);
    // The blocks differ in name only (K0, K1 and so on) and read the same addresses, so a small
    // server can carry a load of any number of blocks.
    for (int k = 0; k < blocks; ++k) {
        std::string name = "K" + std::to_string(k);
        auto b = std::make_shared<DataBlock>(name, "0", name, 0, d);
        for (int r = 0; r < registers; ++r) b->addData("R" + std::to_string(r), WORD, 1, 1, false, "", 1000, 1, "");
        DataManager::getInstance()->addDataBlock(b);
    }
    DeviceManager::getInstance()->registerDevice("300", d);
    return d;
}

// The main loop's share: tick every device every 100 ms and let the link take the
// messages (drained here).
struct MainLoop {
    // Declared before the thread, so it is initialised before the thread can read it. The thread
    // also captures this, so the object has to stay where it was built.
    std::atomic<bool> run{true};
    std::thread thread;
    explicit MainLoop(std::shared_ptr<QueueMemory> q, bool drain) {
        thread = std::thread([this, q, drain] {
            while (run) {
                DeviceManager::getInstance()->tickAll();
                // latency() passes drain as false because it searches the queue itself; a draining
                // loop would take away the messages it waits for.
                if (drain)
                    while (auto m = q->frontMessage()) q->dequeueMessage(m->id);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    // The join can last as long as the 100 ms sleep of the pass under way.
    ~MainLoop() {
        run = false;
        thread.join();
    }
};

// Runs the registered devices with the main loop for `seconds` and returns the server
// requests, this process's CPU seconds and the wall seconds of that window.
struct Window {
    long requests;
    double cpu, wall;
};
Window runDevices(const Child& server, const std::shared_ptr<QueueMemory>& q, double seconds) {
    auto dm = DeviceManager::getInstance();
    dm->startAll();
    MainLoop loop(q, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // connections up
    // The first readings come after the start and the pause, so connecting costs nothing in the
    // window. Counts and CPU are taken in the same order at both ends, which keeps the two spans
    // nearly equal.
    long r0 = serverRequests(server);
    double c0 = cpuSeconds();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    long r1 = serverRequests(server);
    double c1 = cpuSeconds();
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    dm->stopAll(false);
    return {r1 - r0, c1 - c0, wall};
}

// With 50 devices at 100 ms, about 10 polls a second each, the server should see near 500
// requests/s, or 62,500 registers/s. A period of 0 removes the pause and shows the highest rate
// reached instead.
void pollingCost(const Child& server, int n, std::chrono::milliseconds period, double seconds) {
    auto q = freshMemory();
    auto devices = makeDevices(n, server.port, period);
    Window w = runDevices(server, q, seconds);
    for (auto& d : devices) d->clearChangedBlocks();
    double regs = double(w.requests) * kRegisters;
    std::printf("  N=%-3d poll %3lld ms: %9.0f registers/s, CPU %.3f core, %.3f us CPU per register\n", n,
                static_cast<long long>(period.count()), regs / w.wall, w.cpu / w.wall,
                regs > 0 ? w.cpu / regs * 1e6 : 0.0);
}

// CPU of this process per register read, for one device with 50 blocks of 100
// registers polled every 100 ms (each block one request), beside a bare libmodbus
// loop that sends the same requests from one thread and stores nothing.
void blockLoad(const Child& server, double seconds) {
    // 50 blocks of 100 registers are 5,000 registers a pass; at ten passes a second both halves
    // aim at 50,000 registers/s, so their CPU per register can be compared.
    constexpr int kBlocks = 50, kRegs = 100;
    {
        auto q = freshMemory();
        auto device = makeBlockDevice(server.port, kBlocks, kRegs);
        Window w = runDevices(server, q, seconds);
        device->clearChangedBlocks();
        double regs = double(w.requests) * kRegs;
        std::printf("  gateway, 1 device x %d blocks x %d registers, 100 ms: %8.0f registers/s, %.3f us CPU per register\n",
                    kBlocks, kRegs, regs / w.wall, regs > 0 ? w.cpu / regs * 1e6 : 0.0);
    }
    {
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", server.port);
        modbus_connect(ctx);
        std::vector<uint16_t> regs(kRegs);
        long requests = 0;
        double c0 = cpuSeconds();
        auto t0 = Clock::now();
        // The schedule advances in fixed 100 ms steps from t0. A pass that takes 30 ms is followed
        // by a 70 ms sleep, and a late pass is followed at once by the next, so request time
        // doesn't stretch the period.
        auto next = t0;
        while (Clock::now() - t0 < std::chrono::duration<double>(seconds)) {
            for (int k = 0; k < kBlocks; ++k)
                if (modbus_read_registers(ctx, 0, kRegs, regs.data()) == kRegs) ++requests;
            next += std::chrono::milliseconds(100);
            std::this_thread::sleep_until(next);
        }
        double c1 = cpuSeconds();
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        modbus_close(ctx);
        modbus_free(ctx);
        double n = double(requests) * kRegs;
        std::printf("  bare libmodbus loop, same requests:             %8.0f registers/s, %.3f us CPU per register\n",
                    n / wall, n > 0 ? (c1 - c0) / n * 1e6 : 0.0);
    }
}

void latency(const Child& server, int minSecToSend, int samples) {
    auto q = freshMemory();
    // Has to follow freshMemory(), which resets the configuration.
    ConfigManager::getInstance()->setMinSecToSend(minSecToSend);
    auto devices = makeDevices(1, server.port, std::chrono::milliseconds(100));
    const std::string blockId = "B200";
    auto dm = DeviceManager::getInstance();
    dm->startAll();
    MainLoop loop(q, false);
    modbus_t* writer = modbus_new_tcp("127.0.0.1", server.port);
    modbus_connect(writer);
    std::vector<double> ms;
    for (int k = 1; k <= samples; ++k) {
        // Each sample writes a value of its own, 40001 upwards, so a late message of an earlier
        // sample cannot be taken for this one. With 100 samples the highest is 40100, well within
        // 16 bits.
        const uint16_t value = uint16_t(40000 + k);
        // The pauses run through 37, 74, 111, 148, 185, 222 and 0 ms. Against a 100 ms poll these
        // are the phases 37, 74, 11, 48, 85, 22 and 0.
        std::this_thread::sleep_for(std::chrono::milliseconds(37 * (k % 7)));  // spread over the poll phase
        modbus_write_register(writer, 0, value);
        // Started after the write has returned, so the round trip of the write itself is not in
        // the latency.
        auto t0 = Clock::now();
        // For the first sample this is ";B200;40001;". The separators on both sides keep the
        // number from matching inside a longer one.
        std::string needle = ";";
        needle.append(blockId).append(";").append(std::to_string(value)).append(";");
        bool found = false;
        // A change not seen within 5 s gives no sample; it shows up only as a lower "changes seen"
        // count, not in the percentiles.
        while (!found && Clock::now() - t0 < std::chrono::seconds(5)) {
            while (auto m = q->frontMessage()) {
                q->dequeueMessage(m->id);
                if (m->text.find(needle) != std::string::npos) found = true;
            }
            if (!found) std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        if (found) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    modbus_close(writer);
    modbus_free(writer);
    dm->stopAll(false);
    for (auto& d : devices) d->clearChangedBlocks();
    std::sort(ms.begin(), ms.end());
    // Picks from the sorted samples by index, held to the last one: of 20 samples p50 is ms[10]
    // and p99 is ms[19], the largest. Without samples it gives 0.
    auto pct = [&](double p) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, size_t(p * ms.size()))]; };
    std::printf("  MIN_SEC_TO_SEND=%d: %zu/%d changes seen, p50 %.0f ms, p99 %.0f ms\n", minSecToSend, ms.size(),
                samples, pct(0.50), pct(0.99));
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    SetReportingLevel(-1);  // the figures only
    // Writing to the pipe of a child that has died then fails with an error instead of ending the
    // benchmark. Set before the fork, so the child inherits it.
    signal(SIGPIPE, SIG_IGN);
    Child changing = startServer(true);
    if (argc > 2 && std::string(argv[2]) == "blocks") {  // the 50 x 100 load only
        std::printf("50 blocks of 100 registers every 100 ms (%.0f s each):\n", seconds);
        blockLoad(changing, seconds);
        stopServer(changing);
        return 0;
    }
    if (argc > 2 && std::string(argv[2]) == "profile") {  // one long run to attach a profiler to
        pollingCost(changing, 50, std::chrono::milliseconds(100), seconds);
        stopServer(changing);
        return 0;
    }
    std::printf("Modbus polling cost (one 125-register block per device, %.0f s each):\n", seconds);
    for (int n : {1, 10, 50}) pollingCost(changing, n, std::chrono::milliseconds(100), seconds);
    std::printf("50 blocks of 100 registers every 100 ms:\n");
    blockLoad(changing, seconds);
    std::printf("Capacity without the pause between polls:\n");
    for (int n : {1, 10}) pollingCost(changing, n, std::chrono::milliseconds(0), seconds);
    stopServer(changing);

    // Here no register changes by itself, so the first runs show polling without new values, and
    // in latency() the only changes are its own writes.
    Child still = startServer(false);
    std::printf("Unchanged registers (no value stored, block still recorded for publishing):\n");
    for (int n : {1, 10, 50}) pollingCost(still, n, std::chrono::milliseconds(100), seconds);
    std::printf("Latency register change -> DB message in queue \"001\" (poll 100 ms, tick 100 ms):\n");
    latency(still, 1, 20);
    latency(still, 0, 100);
    stopServer(still);
    return 0;
}
