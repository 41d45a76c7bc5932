// Scale figures of the gateway, at 50, 200, 800 and 1,600 blocks of 50 DOUBLE items of
// a generic device (no expression of their own), printed in one run:
//  1. start-up: the settings file loaded as the program loads it (every section), and
//     the heap the data memory holds per item, with where it goes;
//  2. a received configuration of the same size applied over the loaded one;
//  3. the console program with that settings file, nothing changing, for S seconds
//     (default 60), connected to a loopback TLS WebSocket server that acknowledges
//     everything (a plant's gateway at rest): its share of one core and its resident
//     memory per item (against the same program with no block); the program with no
//     block is also measured with queue "001" in SQLite (as the example runs) and with
//     no reachable server (the link tries again on every main-loop pass).
// Usage: bench_data_scale [S] (0 skips part 3). Build in Release.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/Settings.h"
#include "core/ConfigManager.h"
#include "core/Log.h"
#include "data/Data.h"
#include "data/DataManager.h"
#include "data/ExpressionEngine.h"
#include "data/ExpressionManager.h"
#include "link/QueueManager.h"
#include "machines/DeviceManager.h"
#include "core/PackedText.h"
#include "support/LinkTestServer.cpp"  // the loopback server helper of the tests

using namespace vexo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kItems = 50;
const int kSizes[] = {50, 200, 800, 1600};

// A plant's settings: SYSTEM block, 4 alarms, 2 timers, one expression every second,
// a memory queue and `blocks` generic blocks of 50 DOUBLE items. tag makes a second
// configuration of the same shape.
std::string settingsText(int blocks, const std::string& tag = "") {
    std::ostringstream s;
    s << "<settings><system/><configuration>"
         "<config type=\"LOG_LEVEL\">2</config><config type=\"FILE_LOG_ACTIVE\">1</config>"
         "<config type=\"LOOP_SLEEP\">100</config><config type=\"INIT_SLEEP\">100</config>"
         "<config type=\"PRODUCTION_ACTIVE\">0</config>"
         "<config type=\"SYSTEM_DATABLOCK_ACTIVE\">1</config>"
         "<config type=\"SYSTEM_DATABLOCK_SECONDS_TO_SEND\">10000</config>"
         "<config type=\"ALARMS_COUNT\">4</config><config type=\"TIMERS_COUNT\">2</config>"
         "</configuration><devices>"
         "<device type=\"GenericDevice\" id=\"020\" alias=\"GEN\"><conn/></device></devices>"
         "<queues><queue type=\"QueueMemory\" key=\"001\"/></queues><memory>";
    for (int b = 0; b < blocks; ++b) {
        const std::string name = "DB" + tag + std::to_string(b);
        s << "<datablock id=\"" << name << "\" name=\"" << name << "\" device=\"020\" permissions=\"R\">";
        for (int i = 0; i < kItems; ++i)
            s << "<data type=\"DOUBLE\" name=\"V" << i << "\" description=\"value " << i << "\"/>";
        s << "</datablock>";
    }
    s << "</memory><expressions><expression id=\"E001\" cron=\"* * * * * *\">ALARMS.0 := T0.ELAPSED;"
         "</expression></expressions><maintenances/></settings>";
    return s.str();
}

size_t heapInUse() {
    malloc_trim(0);
    return mallinfo2().uordblks;
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void unload() {
    ExpressionManager::getInstance()->clear();
    DeviceManager::getInstance()->stopAll(false);
    DataManager::getInstance()->clearDataBlocks();
    for (const auto& d : DeviceManager::getInstance()->getDevices()) DeviceManager::getInstance()->unregisterDevice(d);
    QueueManager::getInstance()->closeAll();
}

// Heap per item of each part, measured apart on 10,000 items.
void breakdown() {
    const int n = 10000;
    std::vector<std::shared_ptr<Data>> items;
    items.reserve(n);
    size_t before = heapInUse();
    for (int i = 0; i < n; ++i) items.push_back(std::make_shared<Data>(nullptr, "V" + std::to_string(i % 50), DOUBLE, 1, 1, false, ""));
    const size_t objects = heapInUse() - before;
    std::vector<double> values(2 * n);
    before = heapInUse();
    for (int i = 0; i < n; ++i) {
        const std::string var = "DB" + std::to_string(i / 50) + ".V" + std::to_string(i % 50);
        SymbolTable::addVariable(var, values[2 * i]);
        SymbolTable::addVariable(var + ".LAST_VALUE", values[2 * i + 1]);
    }
    const size_t table = heapInUse() - before;
    std::printf("  heap per item: item object %zu B (sizeof(Data) %zu B), its two variables %zu B\n",
                objects / n, sizeof(Data), table / n);
    DataManager::getInstance()->clearDataBlocks();
}

// CPU seconds of a process: the run time of each of its threads from
// /proc/<pid>/task/<tid>/schedstat, in nanoseconds (the clock ticks of /proc/<pid>/stat
// count 10 ms steps, too coarse for a program that runs a fraction of a millisecond
// a second). A thread that ended between two readings drops out of the second.
double cpuSeconds(pid_t pid) {
    std::error_code ec;
    unsigned long long ns = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        unsigned long long run = 0;
        if (std::ifstream(task.path() / "schedstat") >> run) ns += run;
    }
    return static_cast<double>(ns) / 1e9;
}

long rssKb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

struct Idle {
    double cpuShare = 0;   // of one core
    long rss = 0;          // kB
    double startSeconds = 0;
};

// The bench's settings with the server link, device "001", pointed at `url` and a serial
// number the server accepts (encrypted with this process's key, see main).
std::string withServer(std::string text, const std::string& url) {
    const std::string serial = base64Encode(aesEncrypt("GW0001"));
    text.insert(text.find("<configuration>") + 15, "<config type=\"SERIAL_NUMBER\">" + serial + "</config>");
    text.insert(text.find("<devices>") + 9, "<device type=\"WebSocketClientDevice\" id=\"001\" alias=\"SERVER\"><conn>"
                                            "<config type=\"IP\">" + url + "</config></conn></device>");
    return text;
}

// Runs the console program on the settings in its own directory, its server link
// pointed at `url` (none: the default address, which does not resolve here); the
// start-up ends when the program has used less than a tenth of a core over half a
// second.
Idle runProgram(const std::string& program, int blocks, int measureSeconds, const std::string& url,
                bool sqliteQueue = false) {
    const fs::path dir = fs::temp_directory_path() / ("vexo-scale-" + std::to_string(getpid()) + "-" + std::to_string(blocks));
    fs::create_directories(dir);
    const fs::path copy = dir / "vexo";
    fs::remove(copy);
    fs::copy_file(program, copy);
    std::string text = url.empty() ? settingsText(blocks) : withServer(settingsText(blocks), url);
    const std::string memoryQueue = "<queue type=\"QueueMemory\" key=\"001\"/>";
    if (sqliteQueue && text.find(memoryQueue) != std::string::npos)
        text.replace(text.find(memoryQueue), memoryQueue.size(), "<queue type=\"QueueSQlite\" key=\"001\">queue.db</queue>");
    std::ofstream(dir / "settings.xml") << text;
    const auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        setenv("VEXO_COMMAND_RUNNER", "record", 1);
        setenv("TARVEX_LOG_FILE", (dir / "log.txt").c_str(), 1);
        setenv("TARVEX_CA_FILE", vexo::test::testCertificates().caFile.c_str(), 1);
        setenv("VEXO_OPCUA_PORT", "0", 1);
        if (chdir(dir.c_str()) != 0) _exit(126);
        // The program's console lines go to a file beside it, away from the figures.
        const int out = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        execl(copy.c_str(), copy.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    Idle r;
    double last = 0;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double now = cpuSeconds(pid);
        if (now - last < 0.05) break;
        last = now;
    }
    r.startSeconds = seconds(t0, Clock::now());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double c0 = cpuSeconds(pid);
    const auto m0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(measureSeconds));
    r.cpuShare = (cpuSeconds(pid) - c0) / seconds(m0, Clock::now());
    r.rss = rssKb(pid);
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    fs::remove_all(dir);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const int measure = argc > 1 ? std::atoi(argv[1]) : 60;
    const fs::path dir = fs::temp_directory_path() / ("vexo-scale-" + std::to_string(getpid()));
    fs::create_directories(dir);
    setenv("TARVEX_LOG_FILE", (dir / "log.txt").c_str(), 1);
    setenv("VEXO_OPCUA_PORT", "0", 1);
    openLogFile();
    auto settings = Settings::getInstance();
    settings->setPath((dir / "settings.xml").string());

    std::printf("start-up and received configuration (50 DOUBLE items per block, log at INFO to a file)\n");
    breakdown();
    for (int blocks : kSizes) {
        std::ofstream(dir / "settings.xml") << settingsText(blocks);
        const size_t before = heapInUse();
        const auto t0 = Clock::now();
        const bool loaded = settings->load();
        const auto t1 = Clock::now();
        const size_t held = heapInUse() - before;
        const std::string received = settingsText(blocks, "R");
        const auto t2 = Clock::now();
        const bool applied = settings->applyConfiguration(received);
        const auto t3 = Clock::now();
        std::printf("%5d blocks x %d items: start-up %7.3f s%s, heap %6.0f B per item; received configuration %7.3f s%s\n",
                    blocks, kItems, seconds(t0, t1), loaded ? "" : " (FAILED)",
                    static_cast<double>(held) / (blocks * kItems), seconds(t2, t3), applied ? "" : " (refused)");
        unload();
    }
    fs::remove_all(dir);

    if (measure <= 0) return 0;
    const fs::path program = fs::path(argv[0]).parent_path() / "vexo";
    // The server accepts serial "GW0001" under a key made for this run; the program
    // trusts the server's throw-away CA.
    setenv("VEXO_SERIAL_AES_KEY", "8899aabbccddeeff0011223344556677", 1);
    setenv("VEXO_SERIAL_AES_IV", "00000000000000000000000000000001", 1);
    vexo::test::LinkTestServer server;
    // A run counts as connected when its gateway's START reached the server.
    auto connected = [&](int startsBefore) { return server.receivedCount("START") > startsBefore ? "" : " (NOT CONNECTED)"; };
    std::printf("console program idle %d s, nothing changing, connected to a loopback server\n", measure);
    const Idle alone = runProgram(program.string(), 0, measure, "");
    int starts = server.receivedCount("START");
    const Idle base = runProgram(program.string(), 0, measure, server.url());
    const std::string baseConnected = connected(starts);
    starts = server.receivedCount("START");
    const Idle sqlite = runProgram(program.string(), 0, measure, server.url(), true);
    std::printf("    0 blocks: %.2f %% of a core, RSS %ld kB%s; queue \"001\" in SQLite: %.2f %%%s; "
                "no reachable server: %.2f %%\n",
                100 * base.cpuShare, base.rss, baseConnected.c_str(), 100 * sqlite.cpuShare, connected(starts),
                100 * alone.cpuShare);
    for (int blocks : kSizes) {
        starts = server.receivedCount("START");
        const Idle r = runProgram(program.string(), blocks, measure, server.url());
        std::printf("%5d blocks x %d items: start-up %.1f s, %.2f %% of a core, RSS %ld kB, %.0f B per item%s\n", blocks,
                    kItems, r.startSeconds, 100 * r.cpuShare, r.rss,
                    1024.0 * static_cast<double>(r.rss - base.rss) / (blocks * kItems), connected(starts));
    }
    return 0;
}
