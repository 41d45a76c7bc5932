// PLC connectors: the main loop's period with dead PLCs of each kind, and the read
// cost of the S7, OPC UA client and FINS devices against a bare client loop of the same
// library on the same peer, in the same run. The peers run in this process; CPU is the
// measuring thread's own (RUSAGE_THREAD), where both the device and the bare loop run.
#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/plugin/log_stdout.h>
#include <snap7.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/ConfigManager.h"
#include "core/Log.h"
#include "data/DataBlock.h"
#include "data/DataManager.h"
#include "machines/DeviceManager.h"
#include "machines/FinsDevice.h"
#include "machines/OPCUAClientDevice.h"
#include "machines/S7TestServer.h"
#include "machines/SiemensS7Device.h"
#include "machines/UaTestServer.h"
#include "machines/fins/FinsClient.h"
#include "machines/fins/FinsSimulator.h"

using namespace vexo;
using Clock = std::chrono::steady_clock;

namespace {

// Counts the calling thread alone. The peers' threads in this process stay out of it, and so would
// any work a device handed to another thread.
double threadCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Rate {
    double perSecond = 0;  // operations per second
    double cpuPerOp = 0;   // seconds of CPU per operation
};

// Runs op for about `seconds`, at least 5 times.
Rate measure(const std::function<void()>& op, double seconds = 1.0) {
    op();  // warm up (connects, builds requests)
    int n = 0;
    double cpu0 = threadCpuSeconds();
    auto t0 = Clock::now();
    double elapsed = 0;
    while (n < 5 || elapsed < seconds) {
        op();
        ++n;
        elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    return {n / elapsed, (threadCpuSeconds() - cpu0) / n};
}

// Makes a block of WORD items named prefix plus number. The default "N" gives N0, N1 and so on,
// the names opcuaTable gives the nodes of its server. A WORD is two bytes, so a size in bytes has
// to be halved for items.
std::shared_ptr<DataBlock> wordBlock(const std::shared_ptr<IDevice>& device, const std::string& id,
                                     const std::string& db, int items, const std::string& prefix = "N",
                                     int index = 1) {
    auto b = std::make_shared<DataBlock>(id, db, id, 0, device);
    for (int i = 0; i < items; ++i) b->addData(prefix + std::to_string(i), WORD, 1, 1, false, "", 1000, index, "");
    return b;
}

// ---- main-loop period -------------------------------------------------------------------

double mainLoopMedianMs(const std::vector<std::shared_ptr<IDevice>>& devices, int loopSleepMs, int passes) {
    auto dm = DeviceManager::getInstance();
    auto data = DataManager::getInstance();
    int n = 0;
    for (const auto& d : devices) {
        std::string id = d->getId();
        dm->registerDevice(id, d);
        // The block's address has to suit the kind of device: mode 1 gets a data block, mode 2 a
        // word area, and the rest the OPC UA form.
        data->addDataBlock(wordBlock(d, "B" + id, d->getAddressMode() == 1 ? "DB1" : (d->getAddressMode() == 2 ? "D0" : "UA"), 4));
        ++n;
    }
    dm->startAll();
    std::vector<double> periods;
    // Each period starts where the last one ended, so nothing falls between two samples. With a
    // 100 ms sleep, 3 ms spent in the tick and the read give 103 ms; a call that waited for a dead
    // PLC would show up in full.
    auto last = Clock::now();
    for (int i = 0; i < passes; ++i) {
        dm->tickAll();
        data->readRegisters();
        std::this_thread::sleep_for(std::chrono::milliseconds(loopSleepMs));
        auto now = Clock::now();
        periods.push_back(std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
    }
    // The devices are stopped before their blocks are dropped. The next call uses the same ids
    // again and must not find blocks of this one.
    dm->stopAll(false);
    for (const auto& d : devices) d->clearChangedBlocks();
    data->clearDataBlocks();
    std::sort(periods.begin(), periods.end());
    // With 20 passes this is periods[10], so a few slow passes, such as the first, don't move the
    // result.
    return periods[periods.size() / 2];
}

// Any kind other than "S7" and "FINS" gives OPC UA clients. Only ids and port differ between
// calls; whether the peer refuses or stays silent depends on what is behind the port.
std::vector<std::shared_ptr<IDevice>> deadDevices(const std::string& kind, int count, int port) {
    std::vector<std::shared_ptr<IDevice>> out;
    for (int i = 0; i < count; ++i) {
        std::string id = std::to_string(200 + i);
        if (kind == "S7") {
            S7Params p{{"127.0.0.1", port}, 0, 2};
            out.push_back(std::make_shared<SiemensS7Device>(id, p));
        } else if (kind == "FINS") {
            out.push_back(std::make_shared<FinsDevice>(id, FinsParams{"127.0.0.1", port}));
        } else {
            out.push_back(std::make_shared<OPCUAClientDevice>(id, OPCUAClientParams{"127.0.0.1", port}));
        }
    }
    return out;
}

void mainLoopTable() {
    const int loopSleep = 100, passes = 20;
    std::printf("Main-loop period, LOOP_SLEEP %d ms, median of %d passes (target <= %d ms)\n", loopSleep, passes,
                loopSleep + 10);
    std::printf("  no PLC: %.1f ms\n", mainLoopMedianMs({}, loopSleep, passes));
    fins::Simulator blackHole;  // accepts connections, never answers
    blackHole.setBehaviour(fins::Simulator::Behaviour::Mute);
    const int holePort = blackHole.start();
    // Nothing is started on this port, so a connection attempt fails at once. On the mute
    // simulator the TCP connection succeeds and the client waits for a reply, which is the slower
    // way for a PLC to be dead.
    const int refusedPort = testing::freeLoopbackPort();
    for (const char* kind : {"S7", "FINS", "OPCUA"}) {
        for (int count : {1, 5}) {
            // New devices for each measurement, so no connection state carries over from the
            // refusing port to the silent one.
            double refused = mainLoopMedianMs(deadDevices(kind, count, refusedPort), loopSleep, passes);
            double hole = mainLoopMedianMs(deadDevices(kind, count, holePort), loopSleep, passes);
            std::printf("  %-5s x %d: refusing %.1f ms, black hole %.1f ms\n", kind, count, refused, hole);
        }
    }
}

// ---- S7 ---------------------------------------------------------------------------------

void s7Table() {
    testing::S7TestServer server;
    const int sizes[] = {1024, 4096, 16384};
    // kb holds a size in bytes: 4096 creates DB 4 with 4096 bytes. The three areas are DB 1, 4 and
    // 16, and the reads below work out the same numbers.
    for (int kb : sizes) server.area(testing::S7TestServer::DB, kb / 1024, kb);
    const int port = server.start();
    auto device = std::make_shared<SiemensS7Device>("080", S7Params{{"127.0.0.1", port}, 0, 2});
    S7Object bare = Cli_Create();
    // Snap7 takes the port through a pointer to a 16-bit value, and it must be set before
    // connecting, as the client otherwise uses the standard port 102.
    uint16_t p = static_cast<uint16_t>(port);
    Cli_SetParam(bare, p_u16_RemotePort, &p);
    Cli_ConnectTo(bare, "127.0.0.1", 0, 2);
    std::printf("S7 read of one DB (WORD items), device vs bare Snap7 client loop\n");
    for (int bytes : sizes) {
        // Two bytes per item, so 1024 bytes become 512 WORD items that cover the whole DB.
        auto block = wordBlock(device, "S", "DB" + std::to_string(bytes / 1024), bytes / 2);
        std::vector<uint8_t> buffer(bytes);
        // pollOnce is called directly, without starting the device, so its work lands on this
        // thread, where measure counts it. The untimed first call takes the connection setup.
        Rate dev = measure([&] { device->pollOnce({block}); });
        Rate raw = measure([&] { Cli_DBRead(bare, bytes / 1024, 0, bytes, buffer.data()); });
        // MB means 10^6 bytes here: 1000 reads/s of 4096 bytes are 4.10 MB/s. A ratio below 1
        // means the device is slower than the bare client.
        std::printf("  %2d KB: device %.2f MB/s (%.0f us CPU/read), bare %.2f MB/s (%.0f us CPU/read), ratio %.2f\n",
                    bytes / 1024, dev.perSecond * bytes / 1e6, dev.cpuPerOp * 1e6, raw.perSecond * bytes / 1e6,
                    raw.cpuPerOp * 1e6, dev.perSecond / raw.perSecond);
        device->clearChangedBlocks();
    }
    Cli_Destroy(&bare);
}

// ---- OPC UA client ----------------------------------------------------------------------

void opcuaTable() {
    testing::UaTestServer server;
    // 255 nodes cover the largest block read below. Their UInt16 type matches the WORD items.
    for (int i = 0; i < 255; ++i)
        server.add<UA_UInt16>("N" + std::to_string(i), &UA_TYPES[UA_TYPES_UINT16], static_cast<UA_UInt16>(i));
    const int port = server.start();
    auto device = std::make_shared<OPCUAClientDevice>("090", OPCUAClientParams{"127.0.0.1", port});
    UA_ClientConfig config;
    // Zeroed first, then the logger, then the defaults, which keep a logger already set.
    std::memset(&config, 0, sizeof config);
    config.logging = UA_Log_Stdout_new(UA_LOGLEVEL_FATAL);
    UA_ClientConfig_setDefault(&config);
    UA_Client* bare = UA_Client_newWithConfig(&config);
    std::string url = "opc.tcp://127.0.0.1:" + std::to_string(port);
    UA_Client_connect(bare, url.c_str());
    std::printf("OPC UA client read of one block, device vs bare UA_Client read loop\n");
    for (int items : {1, 50, 255}) {
        auto block = wordBlock(device, "U" + std::to_string(items), "UA", items);
        std::vector<UA_ReadValueId> ids(items);
        std::vector<std::string> names;
        // All names are added before any node id takes a pointer to one. Growing the vector moves
        // the strings, and short ones carry their characters with them, so filling both in one
        // loop would leave dangling pointers.
        for (int i = 0; i < items; ++i) names.push_back("N" + std::to_string(i));
        for (int i = 0; i < items; ++i) {
            UA_ReadValueId_init(&ids[i]);
            ids[i].nodeId = UA_NODEID_STRING(1, names[i].data());
            ids[i].attributeId = UA_ATTRIBUTEID_VALUE;
        }
        UA_ReadRequest req;
        UA_ReadRequest_init(&req);
        // Borrowed from ids, so the request is never cleared and can be sent again in each run.
        req.nodesToRead = ids.data();
        req.nodesToReadSize = ids.size();
        Rate dev = measure([&] { device->pollOnce({block}); });
        // The response is freed inside the measured op, so the bare loop pays for its memory as
        // part of each read.
        Rate raw = measure([&] {
            UA_ReadResponse r = UA_Client_Service_read(bare, req);
            UA_ReadResponse_clear(&r);
        });
        std::printf("  %3d items: device %.0f reads/s (%.0f us CPU), bare %.0f reads/s (%.0f us CPU), ratio %.2f\n",
                    items, dev.perSecond, dev.cpuPerOp * 1e6, raw.perSecond, raw.cpuPerOp * 1e6,
                    dev.perSecond / raw.perSecond);
        device->clearChangedBlocks();
    }
    UA_Client_disconnect(bare);
    UA_Client_delete(bare);
}

// ---- FINS -------------------------------------------------------------------------------

void finsTable() {
    // Left at its default behaviour, unlike the muted one in mainLoopTable, so it answers the
    // reads.
    fins::Simulator sim;
    const int port = sim.start();
    auto device = std::make_shared<FinsDevice>("070", FinsParams{"127.0.0.1", port});
    fins::Client bare;
    bare.connect("127.0.0.1", static_cast<uint16_t>(port));
    std::printf("FINS read against the simulator, device vs bare client loop\n");
    for (int words : {100, 1000, 10000}) {
        auto block = wordBlock(device, "F" + std::to_string(words), "D0", words);
        // Made once per size outside the measured op and filled again by each bare read.
        std::vector<uint16_t> out;
        Rate dev = measure([&] { device->pollOnce({block}); });
        Rate raw = measure([&] { bare.readWords("D0", out, static_cast<size_t>(words)); });
        std::printf("  %5d words: device %.0f reads/s (%.0f words/s, %.0f us CPU), bare %.0f reads/s (%.0f us CPU), "
                    "ratio %.2f\n",
                    words, dev.perSecond, dev.perSecond * words, dev.cpuPerOp * 1e6, raw.perSecond,
                    raw.cpuPerOp * 1e6, dev.perSecond / raw.perSecond);
        device->clearChangedBlocks();
    }
}

}  // namespace

int main(int argc, char** argv) {
    SetReportingLevel(-1);
    std::string only = argc > 1 ? argv[1] : "";
    // Without an argument all four tables run, in this order. Each builds its own peers, so one
    // can run alone. An unknown name prints nothing and still returns 0.
    if (only.empty() || only == "loop") mainLoopTable();
    if (only.empty() || only == "s7") s7Table();
    if (only.empty() || only == "opcua") opcuaTable();
    if (only.empty() || only == "fins") finsTable();
    return 0;
}
