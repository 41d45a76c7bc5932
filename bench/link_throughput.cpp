// Server-link figures over loopback TLS:
//  1. drain: acknowledged messages per second against a libwebsockets server that
//     acknowledges at once, queue "001" in SQLite (WAL, synchronous=FULL, a file
//     on the build directory's disk) and in memory, main loop at LOOP_SLEEP 100
//     and 0, with 0 (a producer thread enqueues while the link sends), 10,000 and
//     100,000 messages queued before the start; beside it the disk's own rate of
//     flushed writes;
//  2. acknowledged messages per second with LOOP_SLEEP 0 (the link's tick called
//     back to back), memory queue, against tools/link_server.py and the
//     libwebsockets server;
//  3. the console program with the example configuration and the default LOOP_SLEEP:
//     idle CPU (share of one core) and resident memory once it has settled.
// Usage: bench_link_throughput [messages] [idle-seconds] [drain-messages]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libwebsockets.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ConfigManager.h"
#include "core/Log.h"
#include "core/PackedText.h"
#include "link/QueueManager.h"
#include "link/QueueMemory.h"
#include "link/QueueSQlite.h"
#include "machines/SQliteDevice.h"
#include "link/WSDevice.h"
#include "link/WebSocketClientDevice.h"
#include "link/websocket.h"
#include "support/LinkTestServer.cpp"  // the loopback server helper of the tests

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A TLS WebSocket server on libwebsockets that acknowledges every text at once
// ("AUTH <serial>;900", "START OK", otherwise "DB OK"), to measure the gateway's side
// without the Python server's own cost per message.
class FastAckServer {
public:
    FastAckServer(const std::string& cert, const std::string& key) {
        static const lws_protocols protocols[] = {
            {"ack", &FastAckServer::callback, 0, 65536, 0, nullptr, 0},
            {nullptr, nullptr, 0, 0, 0, nullptr, 0}};
        for (port_ = 23000 + (getpid() % 20000);; ++port_) {
            lws_context_creation_info info{};
            info.port = port_;
            info.iface = "127.0.0.1";
            info.protocols = protocols;
            info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
            info.ssl_cert_filepath = cert.c_str();
            info.ssl_private_key_filepath = key.c_str();
            info.user = this;
            context_ = lws_create_context(&info);
            if (context_) break;
        }
        thread_ = std::thread([this] {
            while (running_) lws_service(context_, 0);
        });
    }
    ~FastAckServer() {
        running_ = false;
        lws_cancel_service(context_);
        thread_.join();
        lws_context_destroy(context_);
    }
    std::string url() const { return "wss://localhost:" + std::to_string(port_) + "/ws"; }
    // Texts received so far (every one is answered at once).
    long received() const { return received_.load(); }

private:
    static int callback(lws* wsi, enum lws_callback_reasons reason, void* user, void* in,
                        std::size_t len) {
        auto* self = static_cast<FastAckServer*>(lws_context_user(lws_get_context(wsi)));
        switch (reason) {
            case LWS_CALLBACK_RECEIVE: {
                self->received_++;
                std::string text(static_cast<const char*>(in), len);
                std::string answer = "DB OK";
                if (text.rfind("AUTH ", 0) == 0) answer = text.substr(0, text.find(';')) + ";900";
                else if (text.rfind("START", 0) == 0) answer = "START OK";
                else if (text.rfind("DB", 0) != 0) answer = "CMD OK";
                self->pending_.push_back(answer);
                lws_callback_on_writable(wsi);
                break;
            }
            case LWS_CALLBACK_SERVER_WRITEABLE:
                if (!self->pending_.empty()) {
                    std::string a = self->pending_.front();
                    self->pending_.pop_front();
                    std::vector<unsigned char> buf(LWS_PRE + a.size());
                    std::memcpy(buf.data() + LWS_PRE, a.data(), a.size());
                    lws_write(wsi, buf.data() + LWS_PRE, a.size(), LWS_WRITE_TEXT);
                    if (!self->pending_.empty()) lws_callback_on_writable(wsi);
                }
                break;
            default:
                break;
        }
        return lws_callback_http_dummy(wsi, reason, user, in, len);
    }

    lws_context* context_ = nullptr;
    int port_ = 0;
    std::atomic<bool> running_{true};
    std::thread thread_;
    std::deque<std::string> pending_;  // service thread only
    std::atomic<long> received_{0};
};

// Flushed writes per second of the disk under dir: 4 KiB appended and fdatasync'ed,
// as an SQLite commit in WAL mode does at least once.
double diskFlushesPerSecond(const fs::path& dir) {
    const fs::path file = dir / "flush-probe";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 0;
    char block[4096] = {};
    const int n = 500;
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        if (::write(fd, block, sizeof block) != static_cast<ssize_t>(sizeof block)) break;
        ::fdatasync(fd);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    fs::remove(file);
    return n / seconds;
}

// Acknowledged messages per second while the link drains `count` messages of queue
// "001", ticked every loopSleep ms like the main loop. With preQueued 0 a producer
// thread enqueues the messages during the run; otherwise preQueued messages are
// queued first and the time to send the first `count` of them is taken.
double drainRate(const std::shared_ptr<vexo::IQueue>& queue, FastAckServer& server, int preQueued,
                 int count, int loopSleep) {
    using namespace vexo;
    QueueManager::getInstance()->closeAll();
    QueueManager::getInstance()->addQueue("001", queue);
    QueueManager::getInstance()->openAll();
    auto sqlite = std::dynamic_pointer_cast<QueueSQlite>(queue);
    auto fill = [&](int n) {
        if (sqlite) {
            auto db = sqlite->getDevice();
            db->exec("BEGIN;");
            for (int i = 0; i < n; ++i) db->exec("INSERT INTO WS_MSG(MSG) VALUES(?);", {"DB GW0001;BENCH;" + std::to_string(i)});
            db->exec("COMMIT;");
        } else {
            for (int i = 0; i < n; ++i) queue->enqueue("DB GW0001;BENCH;" + std::to_string(i));
        }
    };
    fill(preQueued);
    startServerLink(vexo::test::testCertificates().caFile);
    ConnectionParams params;
    params.ip = server.url();
    auto device = std::make_shared<WebSocketClientDevice>("001", params);
    device->connect();
    const auto pause = std::chrono::milliseconds(loopSleep);
    // Up to AUTH; START and the backlog follow on their own.
    const long before = server.received();
    while (WSDevice::currentStateName() != "Idle" && WSDevice::currentStateName() != "SendingMsg") {
        device->tick();
        std::this_thread::sleep_for(pause);
    }
    auto start = Clock::now();
    std::thread producer;
    if (preQueued == 0)
        producer = std::thread([&] {
            for (int i = 0; i < count; ++i) queue->enqueue("DB GW0001;BENCH;" + std::to_string(i));
        });
    // AUTH and START are two of the texts the server receives.
    while (server.received() - before < count + 2) {
        device->tick();
        if (loopSleep > 0) std::this_thread::sleep_for(pause);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (producer.joinable()) producer.join();
    device.reset();
    stopServerLink();
    QueueManager::getInstance()->closeAll();
    return count / seconds;
}

void drainFigures(int count) {
    using namespace vexo;
    SetReportingLevel(logERROR);
    ConfigManager::getInstance()->setSerialNumber("GW0001");
    ConfigManager::getInstance()->setMaxQueue(1000000);  // the bench's memory queues drop nothing
    const fs::path dir = fs::current_path() / ("drain-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const auto& certs = vexo::test::testCertificates();
    FastAckServer server(certs.certFile, certs.keyFile);
    std::printf("disk under %s: %.0f flushed 4 KiB writes/s\n", dir.c_str(), diskFlushesPerSecond(dir));
    std::printf("drain of %d messages, acknowledged messages/s (libwebsockets server acknowledging at once)\n",
                count);
    std::printf("%-11s %-8s %10s %10s %7s\n", "LOOP_SLEEP", "queued", "SQLite", "memory", "ratio");
    int run = 0;
    // VEXO_DRAIN_ONLY="<loop sleep> <queued>" measures that one configuration (profiling).
    std::vector<std::pair<int, int>> configurations;
    if (const char* only = std::getenv("VEXO_DRAIN_ONLY")) {
        int loopSleep = 100, preQueued = 0;
        std::sscanf(only, "%d %d", &loopSleep, &preQueued);
        configurations.emplace_back(loopSleep, preQueued);
    } else {
        for (int loopSleep : {100, 0})
            for (int preQueued : {0, 10000, 100000}) configurations.emplace_back(loopSleep, preQueued);
    }
    for (const auto& [loopSleep, preQueued] : configurations) {
        {
            const std::string file = (dir / ("q" + std::to_string(run++) + ".db")).string();
            // Memory and SQLite alternate so that load on the machine lands on both.
            const double memory = drainRate(std::make_shared<QueueMemory>("001"), server, preQueued,
                                            count, loopSleep);
            const double sqlite = drainRate(std::make_shared<QueueSQlite>("001", file), server, preQueued,
                                            count, loopSleep);
            std::printf("%-11d %-8d %10.0f %10.0f %7.2f\n", loopSleep, preQueued, sqlite, memory,
                        sqlite / memory);
            std::fflush(stdout);
        }
    }
    // Opening a file of 100,000 queued messages (with its integrity check).
    {
        const std::string file = (dir / "open.db").string();
        {
            QueueSQlite q("001", file);
            q.open();
            auto db = q.getDevice();
            db->exec("BEGIN;");
            for (int i = 0; i < 100000; ++i) db->exec("INSERT INTO WS_MSG(MSG) VALUES(?);", {"DB GW0001;BENCH;" + std::to_string(i)});
            db->exec("COMMIT;");
        }
        QueueSQlite q("001", file);
        auto start = Clock::now();
        q.open();
        std::printf("open of an SQLite queue holding 100,000 messages (integrity check included): %.0f ms\n",
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

double throughput(int count, const std::string& url) {
    using namespace vexo;
    SetReportingLevel(logERROR);
    ConfigManager::getInstance()->setSerialNumber("GW0001");
    auto queue = std::make_shared<QueueMemory>("001");
    ConfigManager::getInstance()->setMaxQueue(count + 100);
    QueueManager::getInstance()->addQueue("001", queue);
    QueueManager::getInstance()->openAll();
    startServerLink(vexo::test::testCertificates().caFile);
    ConnectionParams params;
    params.ip = url;
    auto device = std::make_shared<WebSocketClientDevice>("001", params);
    device->connect();
    while (WSDevice::currentStateName() != "Idle") device->tick();
    while (queue->getQueueSize() > 0) queue->dequeue();
    for (int i = 0; i < count; ++i) queue->enqueue("DB GW0001;BENCH;" + std::to_string(i));
    auto start = Clock::now();
    while (queue->getQueueSize() > 0) device->tick();  // LOOP_SLEEP 0
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    device.reset();
    stopServerLink();
    QueueManager::getInstance()->closeAll();
    return count / seconds;
}

long cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

long rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

void idleFigures(int seconds) {
    const fs::path exeDir = fs::canonical("/proc/self/exe").parent_path();
    const fs::path program = exeDir / "vexo";
    if (!fs::exists(program)) {
        std::printf("idle: %s not built, skipped\n", program.c_str());
        return;
    }
    // The example configuration, pointed at a loopback server of our own and with a
    // serial number encrypted under a key made for this run.
    fs::path dir = fs::path(vexo::test::testCertificates().dir) / "idle-run";  // private temp dir
    fs::create_directories(dir);
    std::error_code ec;
    fs::remove(dir / "vexo", ec);
    fs::create_hard_link(program, dir / "vexo", ec);
    if (ec) fs::copy_file(program, dir / "vexo", fs::copy_options::overwrite_existing);
    ::setenv("VEXO_SERIAL_AES_KEY", "8899aabbccddeeff0011223344556677", 1);
    ::setenv("VEXO_SERIAL_AES_IV", "00000000000000000000000000000001", 1);
    ::setenv("TARVEX_CA_FILE", vexo::test::testCertificates().caFile.c_str(), 1);
    ::setenv("TARVEX_LOG_FILE", (dir / "log.txt").c_str(), 1);
    ::setenv("VEXO_COMMAND_RUNNER", "record", 1);

    vexo::test::LinkTestServer server;
    fs::path here = fs::path(__FILE__).is_relative() ? exeDir / __FILE__ : fs::path(__FILE__);
    fs::path settingsIn = here.lexically_normal().parent_path().parent_path() / "examples" / "settings.xml";
    std::ifstream in(settingsIn);
    std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    xml = std::regex_replace(xml, std::regex("wss://localhost:8765/ws"), server.url());
    xml = std::regex_replace(xml, std::regex("\\{SERIAL_NUMBER\\}"),
                             vexo::base64Encode(vexo::aesEncrypt("DEMO0001")));
    std::ofstream(dir / "settings.xml") << xml;

    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir / "out.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string path = (dir / "vexo").string();
    char* argv[] = {path.data(), nullptr};
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ) != 0) {
        std::printf("idle: cannot start vexo\n");
        return;
    }
    posix_spawn_file_actions_destroy(&actions);
    std::this_thread::sleep_for(std::chrono::seconds(5));  // start-up, AUTH, START
    const long hz = sysconf(_SC_CLK_TCK);
    long before = cpuTicks(pid);
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    long after = cpuTicks(pid);
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    long rss = rssKiB(pid);
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    int received = static_cast<int>(server.received().size());
    std::printf("idle CPU (example configuration, LOOP_SLEEP 100): %.2f %% of one core over %.0f s\n",
                100.0 * (after - before) / hz / elapsed, elapsed);
    std::printf("resident memory: %.1f MiB\n", rss / 1024.0);
    std::printf("server received %d messages during the run (AUTH, START, DEVSTAT, DB ...)\n",
                received);
}

}  // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 20000;
    int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 20;
    int drainCount = argc > 3 ? std::atoi(argv[3]) : 5000;
    drainFigures(drainCount);
    {
        vexo::test::LinkTestServer::Options options;
        options.quiet = true;
        vexo::test::LinkTestServer server(options);
        double rate = throughput(count, server.url());
        std::printf("acknowledged messages/s, LOOP_SLEEP 0, loopback TLS, Python server "
                    "(tools/link_server.py), %d messages: %.0f\n", count, rate);
    }
    {
        const auto& certs = vexo::test::testCertificates();
        FastAckServer server(certs.certFile, certs.keyFile);
        double rate = throughput(count, server.url());
        std::printf("acknowledged messages/s, LOOP_SLEEP 0, loopback TLS, libwebsockets "
                    "server acknowledging at once, %d messages: %.0f\n", count, rate);
    }
    idleFigures(idleSeconds);
    return 0;
}
