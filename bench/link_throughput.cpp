// Server-link figures over loopback TLS, against tools/link_server.py:
//  1. acknowledged messages per second with LOOP_SLEEP 0 (the link's tick called
//     back to back) and a server that acknowledges at once, memory queue;
//  2. the console program with the example configuration and the default LOOP_SLEEP:
//     idle CPU (share of one core) and resident memory once it has settled.
// Usage: bench_link_throughput [messages] [idle-seconds]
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

#include "core/ConfigManager.h"
#include "core/Log.h"
#include "core/PackedText.h"
#include "link/QueueManager.h"
#include "link/QueueMemory.h"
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

private:
    static int callback(lws* wsi, enum lws_callback_reasons reason, void* user, void* in,
                        std::size_t len) {
        auto* self = static_cast<FastAckServer*>(lws_context_user(lws_get_context(wsi)));
        switch (reason) {
            case LWS_CALLBACK_RECEIVE: {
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
};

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
