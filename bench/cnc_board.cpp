// CPU cost of the gateway board loop (idle and with a pulsing cycle input; waiting for
// input changes as it does, and polling every millisecond for comparison) and of one
// FOCAS and one Heidenhain poll against their simulators.
//
//     build-rel/bench_cnc_board [seconds per board window, default 60]
//
// The board runs on the fake driver; the figures are the CPU time of this process
// (getrusage) over the window divided by the window, so they include the pulsing
// thread's own small share.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/Log.h"
#include "data/DataBlock.h"
#include "data/DataManager.h"
#include "machines/DeviceManager.h"
#include "machines/FocasDevice.h"
#include "machines/HeidenhainDevice.h"
#include "machines/VexoBoardDevice.h"

using namespace vexo;
using Clock = std::chrono::steady_clock;

namespace {

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Share of one core used by the board loop over `seconds`, pulsing the cycle input
// (150 ms on, 350 ms off) when asked.
double boardWindow(std::chrono::milliseconds longestWait, double seconds, bool pulsing) {
    auto fake = std::make_unique<platform::board::FakeBoardDriver>();
    auto* driver = fake.get();
    platform::board::BoardImages images;
    auto device = std::make_shared<VexoBoardDevice>("005", std::move(fake), images);
    device->setPassPause(longestWait);
    auto block = std::make_shared<DataBlock>("VEXO", "0", "PRODUCTION", 0, device);
    block->addData("PRODUCTION_STATUS", BYTE, 1, 1, false, "", 1000, 1, "");
    block->addData("PRODUCTION_COUNT", DWORD, 1, 1, false, "", 1000, 1, "");
    DataManager::getInstance()->addDataBlock(block);
    driver->setInput(5, true);  // no emergency

    auto dm = DeviceManager::getInstance();
    dm->registerDevice("005", device);
    dm->startAll();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the loop is running
    double cpu0 = cpuSeconds();
    auto t0 = Clock::now();
    auto end = t0 + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        if (pulsing) {
            driver->setInput(0, true);
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            driver->setInput(0, false);
            std::this_thread::sleep_for(std::chrono::milliseconds(350));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = cpuSeconds() - cpu0;
    uint32_t count = block->getData("PRODUCTION_COUNT")->getDWord();
    dm->stopAll(false);
    DataManager::getInstance()->clearDataBlocks();
    if (pulsing && count == 0) std::printf("  (warning: no cycle counted while pulsing)\n");
    return cpu / wall;
}

template <class Poll>
double cpuPerCall(int calls, Poll poll) {
    double cpu0 = cpuSeconds();
    for (int i = 0; i < calls; ++i) poll(i);
    return (cpuSeconds() - cpu0) / calls;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    SetReportingLevel(logERROR);

    std::printf("board loop, %.0f s windows (share of one core)\n", seconds);
    const auto waitForChange = std::chrono::milliseconds(100);
    const auto everyMs = std::chrono::milliseconds(1);
    std::printf("  idle, waits for input changes:    %6.3f %%\n", 100 * boardWindow(waitForChange, seconds, false));
    std::printf("  pulsing, waits for input changes: %6.3f %%\n", 100 * boardWindow(waitForChange, seconds, true));
    std::printf("  idle, a pass every 1 ms:          %6.3f %%\n", 100 * boardWindow(everyMs, seconds, false));
    std::printf("  pulsing, a pass every 1 ms:       %6.3f %%\n", 100 * boardWindow(everyMs, seconds, true));

    // FOCAS: one pass = status, dynamic data, parameters, five items, the block recorded.
    {
        auto sim = std::make_shared<platform::focas::SimulatedFocasLibrary>();
        FocasParams p;
        p.ip = "127.0.0.1";
        auto device = std::make_shared<FocasDevice>("020", p, platform::focas::FocasBackend{sim, ""});
        auto block = std::make_shared<DataBlock>("FOCAS", "0", "FOCAS", 0, device);
        for (const char* n : {"AUTO", "RUN", "EMERG", "BLOCK"}) block->addData(n, WORD, 1, 1, false, "", 1000, 1, "");
        block->addData("COUNTER", DWORD, 1, 1, false, "", 1000, 1, "");
        DataManager::getInstance()->addDataBlock(block);
        device->openConnection();
        const std::vector<std::shared_ptr<DataBlock>> blocks{block};
        double same = cpuPerCall(200000, [&](int) { device->pollOnce(blocks); });
        double changing = cpuPerCall(200000, [&](int i) {
            sim->script("127.0.0.1", 8193, [&](platform::focas::SimulatedCnc& c) { c.seqnum = i; });
            device->pollOnce(blocks);
        });
        std::printf("FOCAS poll (simulator): %.2f us unchanged, %.2f us with BLOCK changing\n", same * 1e6,
                    changing * 1e6);
        device->disconnect();
        device->clearChangedBlocks();
        DataManager::getInstance()->clearDataBlocks();
    }
    // Heidenhain: one pass = carrier check, login, three run-information reads, logout,
    // PLC word, four items, the block recorded.
    {
        auto kit = std::make_shared<platform::lsv2::SimulatedLsv2Kit>();
        kit->setDefaults("ExecutionMode=Automatic (2);ProgramStatus=1;BlockNr=12;PLC24=7;");
        HeidenhainParams p;
        p.ip = "127.0.0.1";
        p.port = 19000;
        auto device = std::make_shared<HeidenhainDevice>("021", p, platform::lsv2::Lsv2Backend{kit, ""});
        auto block = std::make_shared<DataBlock>("HEIDENHAIN", "0", "HEIDENHAIN", 0, device);
        for (const char* n : {"AUTO", "RUN", "EMERG", "BLOCK"}) block->addData(n, WORD, 1, 1, false, "", 1000, 1, "");
        DataManager::getInstance()->addDataBlock(block);
        device->openConnection();
        const std::vector<std::shared_ptr<DataBlock>> blocks{block};
        int calls = 0;
        double per = cpuPerCall(100000, [&](int) {
            device->pollOnce(blocks);
            if (++calls % 1000 == 0) kit->clearCalls();  // the simulator's call record
        });
        std::printf("Heidenhain poll (simulator, log level ERROR): %.2f us\n", per * 1e6);
        device->disconnect();
        device->clearChangedBlocks();
        DataManager::getInstance()->clearDataBlocks();
    }
    return 0;
}
