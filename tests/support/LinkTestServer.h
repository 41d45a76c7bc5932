#pragma once
// A real TLS WebSocket server on loopback for the server-link tests: the project's
// tools/link_server.py run with Debian's /usr/bin/python3 (python3-websockets).
// The server prints what it receives; lines written to it are sent to the gateway.
//
// testCertificates() makes, once per process, a throw-away CA and a "localhost"
// certificate signed by it with the openssl command line; the client trusts that CA
// through its CA file (verification stays on).
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexo::test {

struct TestCertificates {
    std::string dir;
    std::string caFile;     // the throw-away CA (trusted by the client in tests)
    std::string certFile;   // "localhost", signed by the CA
    std::string keyFile;
    std::string otherCaFile;  // a CA that signed nothing the server shows
};

const TestCertificates& testCertificates();

class LinkTestServer {
public:
    struct Options {
        bool tls = true;
        std::string mode = "ack";  // ack | random | silent | err
        int seed = 1;
        int authCode = 0;
        bool quiet = false;
        int port = 0;  // 0: any free port
        std::vector<std::string> extra;
        std::string script;  // default: tools/link_server.py of this source tree
    };

    LinkTestServer();
    explicit LinkTestServer(Options options);
    ~LinkTestServer();
    LinkTestServer(const LinkTestServer&) = delete;
    LinkTestServer& operator=(const LinkTestServer&) = delete;

    int port() const { return port_; }
    // "wss://localhost:<port>/ws" (or "ws://..." without TLS).
    std::string url() const;

    // Writes one control line (see tools/link_server.py).
    void command(const std::string& line);

    // Waits until a line starting with prefix appears after the first `from` lines;
    // returns its index, or -1 when the deadline passed (a failure guard only).
    int waitFor(const std::string& prefix, std::size_t from = 0,
                std::chrono::seconds limit = std::chrono::seconds(30));
    // Waits until the predicate over all lines holds.
    bool waitUntil(const std::function<bool(const std::vector<std::string>&)>& predicate,
                   std::chrono::seconds limit = std::chrono::seconds(60));
    std::vector<std::string> lines() const;
    std::size_t lineCount() const;
    // Received texts ("RECV " lines without the prefix).
    std::vector<std::string> received() const;
    // The first received text that starts with prefix ("" when none has), and how many do.
    std::string firstReceived(const std::string& prefix) const;
    int receivedCount(const std::string& prefix) const;

    // Stops the server (SIGTERM, then waits).
    void stop();

private:
    void start(const Options& options);
    void readLoop();

    pid_t pid_ = -1;
    int toServer_ = -1;
    int fromServer_ = -1;
    int port_ = 0;
    bool tls_ = true;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool eof_ = false;
};

}  // namespace vexo::test
