// The WebSocket client and its event loop against a real TLS WebSocket server on
// loopback (tools/link_server.py, Python websockets).
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/Log.h"
#include "link/event_loop.h"
#include "link/websocket_client.h"
#include "support/LinkTestServer.h"
#include "support/LogCapture.h"

using namespace vexo;
using vexo::test::LinkTestServer;
using vexo::test::testCertificates;

namespace {

// Records the client's reports; optionally closes the client on an error, as the link does.
class Recorder : public client_callback_t {
public:
    struct Event {
        std::string kind;
        std::string text;
        std::size_t remaining = 0;
    };

    // The client's reports come from its service thread while the test thread reads them, so all
    // four go through add(), which locks.
    void on_open() override { add({"open", "", 0}); }
    void on_close() override { add({"close", "", 0}); }
    void on_error(const char* text, std::size_t len) override {
        // A null text is recorded as empty, since building a string from a null pointer with a
        // length would be undefined.
        add({"error", text ? std::string(text, len) : std::string(), 0});
    }
    void on_message(const char* data, std::size_t len, std::size_t remaining) override {
        // The bytes are copied with their length, since the events outlive the report and the text
        // need not end in a zero byte.
        add({"message", std::string(data, len), remaining});
    }

    // Waits for the n-th event of a kind (1-based); false when it did not come.
    bool waitFor(const std::string& kind, int n = 1) {
        // The predicate is checked before the first wait, so an event that came earlier counts.
        // The number runs from the creation of the recorder: after a reconnect the new open is
        // number 2.
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return countLocked(kind) >= n; });
    }
    int count(const std::string& kind) {
        std::lock_guard<std::mutex> lock(mutex_);
        return countLocked(kind);
    }
    // Gives out a copy, so a test can walk through it while further reports come in.
    std::vector<Event> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    void add(Event e) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(e));
        cv_.notify_all();
    }
    // Needs mutex_ held by the caller. The predicate in waitFor() runs with the lock taken, so
    // calling count() there would lock the same non-recursive mutex twice.
    int countLocked(const std::string& kind) {
        int n = 0;
        for (auto& e : events_) n += e.kind == kind;
        return n;
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

// Collects log lines of the test.
class LogLines {
public:
    LogLines() {
        // The observer holds this object's address and may be called from the service thread,
        // hence the lock.
        setLogObserver([this](int, const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    // Takes the observer out before the members it writes to are destroyed.
    ~LogLines() { setLogObserver({}); }
    bool contains(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace

TEST(WebSocketUrl, SplitsSchemeHostPortAndPath) {
    struct Case {
        const char* url;
        bool valid;
        const char* host;
        int port;
        const char* path;
        bool tls;
    } cases[] = {
        {"wss://srv:4443/ws", true, "srv", 4443, "/ws", true},
        {"ws://srv", true, "srv", 80, "/", false},
        {"wss://srv", true, "srv", 443, "/", true},
        {"wss://srv/a/b?x=1", true, "srv", 443, "/a/b?x=1", true},
        {"ws://abcd:8080", true, "abcd", 8080, "/", false},
        {"WSS://Srv:1/x", true, "Srv", 1, "/x", true},  // scheme compared without case
        {"Ws://srv", true, "srv", 80, "/", false},
        {"srv:4443/ws", true, "srv", 4443, "/ws", true},  // no scheme: wss with TLS
        {"srv", true, "srv", 443, "/", true},
        {"https://srv/", false, "", 0, "", false},  // never clear text on 443
        {"http://srv/", false, "", 0, "", false},
        {"wss://srv:0/", false, "", 0, "", false},
        {"wss://srv:65536/", false, "", 0, "", false},
        {"wss://srv:80x/", false, "", 0, "", false},
        {"wss://:443/", false, "", 0, "", false},
        {"", false, "", 0, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        WebSocketUrl u = parseWebSocketUrl(c.url);
        EXPECT_EQ(u.valid, c.valid);
        if (!c.valid) continue;
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.path, c.path);
        EXPECT_EQ(u.tls, c.tls);
    }
    // The word ends at the first blank or semicolon, whichever comes first, so "PING;" gives PING.
    EXPECT_EQ(commandWordOf("AUTH GW1;E;R;B;es;4.1.1;"), "AUTH");
    EXPECT_EQ(commandWordOf("CONFIG_S OK"), "CONFIG_S");
    EXPECT_EQ(commandWordOf("PING;"), "PING");
}

TEST(WebSocketClient, ExchangesTextsOverVerifiedTls) {
    LinkTestServer server;
    // Declared before the client, so it is destroyed after it: the client is given this pointer
    // for its reports and must not outlive it.
    Recorder rec;
    LogLines log;
    // The SEND lines checked below are looked for at debug level; the setting is not tied to this
    // client and is put back at the end.
    SetReportingLevel(logDEBUG);
    websocket_client client(&rec, "", testCertificates().caFile, -1, false);
    EXPECT_FALSE(client.send("early")) << "no connection yet";
    // True says that the attempt has started. Whether it succeeds comes later as an open or an
    // error report.
    ASSERT_TRUE(client.connect(server.url()));
    ASSERT_TRUE(rec.waitFor("open"));
    EXPECT_EQ(client.getHost(), "localhost");
    EXPECT_EQ(client.getPort(), server.port());

    // An empty text writes no frame; the text behind it goes out with the next send.
    ASSERT_TRUE(client.send("AUTH GW0001;secret;R;B;es;4.1.1;"));
    ASSERT_GE(server.waitFor("RECV AUTH GW0001;secret"), 0);
    EXPECT_TRUE(log.contains("SEND: AUTH"));
    EXPECT_FALSE(log.contains("secret")) << "only the command word of a sent text is logged";
    ASSERT_TRUE(rec.waitFor("message"));
    EXPECT_EQ(rec.events().back().text, "AUTH GW0001;900");

    ASSERT_TRUE(client.send(""));
    ASSERT_TRUE(client.send("DB GW0001;1"));
    ASSERT_GE(server.waitFor("RECV DB GW0001;1"), 0);
    // The answer to AUTH was the first message and this one is the second, so the empty text
    // brought no answer.
    ASSERT_TRUE(rec.waitFor("message", 2));
    EXPECT_EQ(rec.events().back().text, "DB OK");

    // Long frames and fragmented messages arrive whole, each as one report.
    server.command("!big 10000");
    server.command("!fragments 5 " + std::string(20000, 'y'));
    server.command("!big 5000000");
    // Two answers are already recorded, so the three long ones are messages 3 to 5 and their sizes
    // stand at indexes 2 to 4.
    ASSERT_TRUE(rec.waitFor("message", 5));
    auto events = rec.events();
    std::vector<std::size_t> sizes;
    for (auto& e : events)
        if (e.kind == "message") {
            sizes.push_back(e.text.size());
            EXPECT_EQ(e.remaining, 0u);
        }
    ASSERT_EQ(sizes.size(), 5u);
    EXPECT_EQ(sizes[2], 10000u);
    EXPECT_EQ(sizes[3], 20000u);
    EXPECT_EQ(sizes[4], 5000000u);

    client.close();
    EXPECT_FALSE(client.isConnected());
    EXPECT_FALSE(client.send("late")) << "no connection after close";
    // Waits until the server has seen the end, which leaves a wrong close report time to show up
    // before the count.
    ASSERT_GE(server.waitFor("CLOSED"), 0);
    EXPECT_EQ(rec.count("close"), 0) << "a close of our own is not reported";
    SetReportingLevel(logINFO);
}

TEST(WebSocketClient, RefusesOversizedAndBinaryMessagesAndCloses) {
    // 20971520 bytes are 20 MiB, while 5000000 bytes were accepted above; the 10 binary bytes are
    // refused for their kind, not their size.
    for (const std::string cmd : {"!big 20971520", "!binary 10"}) {
        SCOPED_TRACE(cmd);
        LinkTestServer server;
        Recorder rec;
        LogLines log;
        websocket_client client(&rec, "", testCertificates().caFile, -1, false);
        ASSERT_TRUE(client.connect(server.url()));
        ASSERT_TRUE(rec.waitFor("open"));
        server.command(cmd);
        ASSERT_TRUE(rec.waitFor("close"));
        EXPECT_EQ(rec.count("message"), 0);
        EXPECT_TRUE(log.contains(cmd.find("binary") != std::string::npos ? "binary message refused"
                                                                : "bytes refused"));
        // The client connects again and works.
        ASSERT_TRUE(client.connect(server.url()));
        ASSERT_TRUE(rec.waitFor("open", 2));
        ASSERT_TRUE(client.send("PING-AGAIN"));
        ASSERT_GE(server.waitFor("RECV PING-AGAIN"), 0);
    }
}

// Frames a hostile or broken server may send. Each one closes the connection with an
// ERROR line, nothing of it is reported as a message, and the client connects again
// and works: the service thread never stays stuck on the rest of a bad frame.
TEST(WebSocketClient, InvalidFramesCloseWithAnErrorAndTheClientConnectsAgain) {
    // The values of a !frame command are the first header byte, the payload length, the position
    // of a bad byte and its value, with -1 for none. The case "bad last byte" puts c3 at position
    // 19999 of 20000: it announces a second byte that does not follow. A !raw command gives the
    // whole frame: 8103eda080 is a final text frame with 3 bytes of payload.
    struct Case {
        const char* name;
        std::vector<std::string> commands;
    } cases[] = {
        {"long text, bad byte near the start", {"!frame 81 9000 10 ff"}},
        {"long text, bad first byte", {"!frame 81 70000 0 fe"}},
        {"short text, bad byte", {"!frame 81 100 10 ff"}},
        {"bad last byte", {"!frame 81 20000 19999 c3"}},
        {"overlong form of '/'", {"!raw 8102c0af"}},
        {"surrogate half", {"!raw 8103eda080"}},
        {"code point above U+10FFFF", {"!raw 8104f4908080"}},
        {"bad byte in a continuation fragment", {"!frame 01 5000 -1 0", "!frame 80 5000 7 80"}},
        {"sequence cut between fragments, message ends", {"!raw 0102e282", "!raw 8000"}},
        {"reserved bit set", {"!frame c1 10 -1 0"}},
        {"unknown opcode", {"!frame 83 10 -1 0"}},
        {"continuation without a start", {"!frame 80 10 -1 0"}},
        {"control frame above 125 bytes", {"!frame 89 126 -1 0"}},
        {"fragmented control frame", {"!frame 09 4 -1 0"}},
    };
    // One client and one server go through all cases, so a client left in a bad state by one frame
    // would fail in the next round.
    LinkTestServer server;
    Recorder rec;
    websocket_client client(&rec, "", testCertificates().caFile, -1, false);
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        test::LogCapture log(logINFO);
        ASSERT_TRUE(client.connect(server.url()));
        ASSERT_TRUE(rec.waitFor("open", round));
        // Marks the end of the server log, since the earlier rounds left the same PONG line in it.
        const std::size_t from = server.lineCount();
        ASSERT_TRUE(client.send("PONG BEFORE"));  // works up to the bad frame; not answered
        ASSERT_GE(server.waitFor("RECV PONG BEFORE", from), 0);
        for (const auto& command : c.commands) server.command(command);
        // Reports add up over the rounds: the third round waits for the third close, while the
        // message and error counts must stay 0 throughout.
        ASSERT_TRUE(rec.waitFor("close", round)) << "the connection was not closed";
        EXPECT_EQ(rec.count("message"), 0);
        EXPECT_EQ(rec.count("error"), 0);
        std::size_t errors = 0;
        for (const auto& line : log.lines()) errors += line.find("] ERROR: WebSocket: ") != std::string::npos;
        EXPECT_EQ(errors, 1u) << "one ERROR line says why";
    }
    // A close from the server is no fault: no ERROR line.
    test::LogCapture log(logINFO);
    ASSERT_TRUE(client.connect(server.url()));
    ASSERT_TRUE(rec.waitFor("open", round + 1));
    server.command("!close");
    ASSERT_TRUE(rec.waitFor("close", round + 1));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
}

TEST(WebSocketClient, CertificateChainAndHostAreChecked) {
    LinkTestServer server;
    struct Case {
        const char* name;
        std::string ca;
        std::string host;
    } cases[] = {
        {"untrusted CA", testCertificates().otherCaFile, "localhost"},
        {"host not in the certificate", testCertificates().caFile, "127.0.0.1"},
    };
    // Each case breaks one condition and keeps the other: the right host with a foreign CA, then
    // the right CA with an address the certificate does not name. connect() still returns true,
    // because the check belongs to the TLS handshake.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        websocket_client client(&rec, "", c.ca, -1, false);
        ASSERT_TRUE(client.connect("wss://" + c.host + ":" + std::to_string(server.port()) + "/"));
        ASSERT_TRUE(rec.waitFor("error"));
        EXPECT_EQ(rec.count("open"), 0);
    }
    EXPECT_EQ(server.waitFor("RECV", 0, std::chrono::seconds(0)), -1);
}

TEST(WebSocketClient, PlainWsWorksWithAWarningAndOtherSchemesAreRefused) {
    LinkTestServer::Options plain;
    plain.tls = false;
    LinkTestServer server(plain);
    Recorder rec;
    LogLines log;
    websocket_client client(&rec, "", "", -1, false);
    // A refused scheme fails in connect() itself, not through a later error report.
    EXPECT_FALSE(client.connect("https://localhost:" + std::to_string(server.port()) + "/"));
    EXPECT_TRUE(log.contains("unsupported scheme"));
    // An empty address (a settings entry without one) is named once, not at every attempt.
    EXPECT_FALSE(client.connect(""));
    EXPECT_FALSE(client.connect(""));
    EXPECT_TRUE(log.contains("WebSocket: refusing the server address \"\": no host"));
    ASSERT_TRUE(client.connect(server.url()));
    EXPECT_TRUE(log.contains("is not encrypted"));
    ASSERT_TRUE(rec.waitFor("open"));
    ASSERT_TRUE(client.send("DB GW0001;plain"));
    ASSERT_GE(server.waitFor("RECV DB GW0001;plain"), 0);
}

TEST(WebSocketClient, WssToAPlainServerNeverFallsBackToClearText) {
    LinkTestServer::Options plain;
    plain.tls = false;
    LinkTestServer server(plain);
    Recorder rec;
    websocket_client client(&rec, "", testCertificates().caFile, -1, false);
    ASSERT_TRUE(client.connect("wss://localhost:" + std::to_string(server.port()) + "/"));
    ASSERT_TRUE(rec.waitFor("error"));
    EXPECT_EQ(rec.count("open"), 0);
}

TEST(WebSocketClient, ReconnectReplacesThePreviousConnectionSilently) {
    LinkTestServer server;
    Recorder rec;
    websocket_client client(&rec, "", testCertificates().caFile, -1, false);
    ASSERT_TRUE(client.connect(server.url()));
    ASSERT_TRUE(rec.waitFor("open"));
    ASSERT_TRUE(client.connect(server.url()));  // the first connection ends unreported
    ASSERT_TRUE(rec.waitFor("open", 2));
    // The server's record confirms that a connection has ended, so the zero counts below cover the
    // end of the first one.
    ASSERT_GE(server.waitFor("CLOSED"), 0);
    ASSERT_TRUE(client.send("SECOND"));
    ASSERT_GE(server.waitFor("RECV SECOND"), 0);
    EXPECT_EQ(rec.count("close"), 0);
    EXPECT_EQ(rec.count("error"), 0);
}

TEST(WebSocketClient, RefusedConnectionIsReportedOnce) {
    int port;
    {
        LinkTestServer server;  // a port that was free a moment ago and is closed now
        port = server.port();
    }
    Recorder rec;
    websocket_client client(&rec, "", testCertificates().caFile, -1, false);
    ASSERT_TRUE(client.connect("wss://localhost:" + std::to_string(port) + "/"));
    ASSERT_TRUE(rec.waitFor("error"));
    // A second attempt is reported again: blocks are fresh per attempt.
    ASSERT_TRUE(client.connect("wss://localhost:" + std::to_string(port) + "/"));
    ASSERT_TRUE(rec.waitFor("error", 2));
    EXPECT_EQ(rec.count("open"), 0);
}

TEST(EventLoop, WithoutContextNothingStarts) {
    Recorder rec;
    // Makes the creation of a context fail. The hook must be set before the client is built,
    // because the loop is created with the client, and reset afterwards, because it is static and
    // would affect later loops too.
    event_loop::setContextFactoryForTests([](const lws_context_creation_info*) -> lws_context* {
        return nullptr;
    });
    websocket_client client(&rec, "", "", -1, false);
    event_loop::setContextFactoryForTests(nullptr);
    EXPECT_FALSE(client.hasLoopContext());
    EXPECT_FALSE(client.connect("wss://localhost:1/"));
    EXPECT_FALSE(client.send("x"));
    EXPECT_TRUE(rec.events().empty());
}

TEST(EventLoop, CpuBindingSharedLoopsAndPromptStop) {
    // A number beyond the CPUs wraps around, 5 of 4 giving 1; -1 stays -1.
    EXPECT_EQ(event_loop::cpuFor(5, 4), 1);
    EXPECT_EQ(event_loop::cpuFor(-1, 4), -1);
    EXPECT_EQ(event_loop::cpuFor(0, 4), 0);
    {
        event_loop loop("", 0, false);
        ASSERT_TRUE(loop.hasContext());
        // The destructor wakes the thread waiting in the poll and joins it.
    }
    // (OpenSSL state of two live library contexts is not released cleanly by this
    // libwebsockets version, so the test keeps one real context at a time.)
    const std::string ca = testCertificates().caFile;
    event_loop* a = get_shared_event_loop(ca, 0);
    // The CA file decides which loop is returned; asking for CPU 3 does not create a second one.
    EXPECT_EQ(a, get_shared_event_loop(ca, 3));
    EXPECT_TRUE(a->isShared());
    // The loop for another CA file gets no real context, which keeps to one context at a time.
    event_loop::setContextFactoryForTests([](const lws_context_creation_info*) -> lws_context* {
        return nullptr;
    });
    EXPECT_NE(a, get_shared_event_loop("another-ca.pem", -1));
    event_loop::setContextFactoryForTests(nullptr);

    LinkTestServer server;
    Recorder rec;
    {
        // The last argument, true, puts the client on the shared loop for this CA file.
        websocket_client client(&rec, "", ca, 0, true);
        ASSERT_TRUE(client.connect(server.url()));
        ASSERT_TRUE(rec.waitFor("open"));
    }  // a client on a shared loop leaves the loop running
    Recorder rec2;
    // Connecting shows that the loop survived the first client's destructor.
    websocket_client again(&rec2, "", ca, 0, true);
    ASSERT_TRUE(again.connect(server.url()));
    ASSERT_TRUE(rec2.waitFor("open"));
}
