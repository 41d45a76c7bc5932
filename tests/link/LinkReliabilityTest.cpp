// Delivery guarantees of the server link over a real TLS WebSocket server on loopback:
// nothing is lost, first arrivals keep the queue's order, a message arrives again only
// after the server refused it or the connection dropped without an answer.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "link/LinkFixture.h"
#include "link/QueueSQlite.h"
#include "machines/SQliteDevice.h"
#include "support/TempDir.h"

using namespace vexo;
using vexo::test::LinkFixture;
using vexo::test::LinkTestServer;

namespace {

class LinkReliabilityTest : public LinkFixture {
protected:
    static std::string message(int n) {
        return "DEBUG GW0001;C;20240101T000000.000;" + std::to_string(n);
    }
    // The number of a test message, -1 for any other text.
    static int numberOf(const std::string& text) {
        const std::string prefix = "DEBUG GW0001;C;20240101T000000.000;";
        if (text.rfind(prefix, 0) != 0) return -1;
        return std::stoi(text.substr(prefix.size()));
    }
    void emptyQueue() {
        while (queue->getQueueSize() > 0) queue->dequeue();
    }

    struct Record {
        std::vector<int> firstArrivals;  // message numbers in order of first arrival
        std::map<int, int> arrivals;     // how often each number arrived
        std::map<int, int> unanswered;   // refusals and drops each number met
    };
    Record record() {
        Record r;
        auto lines = server->lines();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].rfind("RECV ", 0) != 0) continue;
            int n = numberOf(lines[i].substr(5));
            if (n < 0) continue;
            if (r.arrivals[n]++ == 0) r.firstArrivals.push_back(n);
            if (i + 1 < lines.size() && (lines[i + 1] == "ERRSENT" || lines[i + 1] == "DROP"))
                r.unanswered[n]++;
        }
        return r;
    }
    void expectEveryMessageOnce(const Record& r, int count) {
        ASSERT_EQ(r.firstArrivals.size(), static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) ASSERT_EQ(r.firstArrivals[static_cast<std::size_t>(i)], i);
        for (const auto& [n, times] : r.arrivals) {
            auto it = r.unanswered.find(n);
            int unanswered = it == r.unanswered.end() ? 0 : it->second;
            EXPECT_LE(times - 1, unanswered) << "message " << n << " repeated without cause";
        }
    }

    vexo::test::TempDir dir;
};

}  // namespace

TEST_F(LinkReliabilityTest, RandomAnswersLoseNothingWithAnSQLiteQueue) {
    LinkTestServer::Options options;
    options.mode = "random";  // 80 % OK, 10 % ERR, 10 % closed without an answer
    options.seed = 7;
    auto sqlite = std::make_shared<QueueSQlite>("001", dir.file("q.db"));
    startLink(options, sqlite);
    SetReportingLevel(logINFO);  // a thousand exchanges: keep the log quiet
    emptyQueue();
    constexpr int kCount = 1000;
    for (int n = 0; n < kCount; ++n) ASSERT_TRUE(queue->enqueue(message(n)));
    ASSERT_TRUE(tickUntil([&] { return queue->getQueueSize() == 0; }, std::chrono::seconds(280)))
        << queue->getQueueSize() << " left";
    ASSERT_TRUE(tickUntil([&] { return record().firstArrivals.size() == kCount; }));
    Record r = record();
    expectEveryMessageOnce(r, kCount);
    int drops = 0, errs = 0;
    for (auto& l : server->lines()) {
        drops += l == "DROP";
        errs += l == "ERRSENT";
    }
    EXPECT_GT(drops, 10) << "the server really closed connections";
    EXPECT_GT(errs, 10) << "the server really refused messages";
}

TEST_F(LinkReliabilityTest, ServerDownForAWhileThenUpGetsTheBacklog) {
    startLink();
    emptyQueue();
    ASSERT_TRUE(tickUntilState("Idle"));
    const int port = server->port();
    server->stop();
    ASSERT_TRUE(tickUntil([&] { return WSDevice::currentStateName() != "Idle"; }));
    constexpr int kCount = 50;
    for (int n = 0; n < kCount; ++n) queue->enqueue(message(n));
    // A number of failed attempts while nobody listens.
    std::size_t attempts = 0;
    ASSERT_TRUE(tickUntil([&] {
        attempts = 0;
        for (auto& m : log.messages()) attempts += m == "Connecting WebSocketClientDevice";
        return attempts >= 5;
    }));
    EXPECT_EQ(queue->getQueueSize(), kCount);

    LinkTestServer::Options again;
    again.port = port;
    server = std::make_unique<LinkTestServer>(again);
    ASSERT_TRUE(tickUntil([&] { return queue->getQueueSize() == 0; }));
    ASSERT_TRUE(tickUntil([&] { return record().firstArrivals.size() == kCount; }));
    expectEveryMessageOnce(record(), kCount);
    EXPECT_EQ(countReceived("AUTH GW0001"), 1);
    EXPECT_EQ(countReceived("START "), 0) << "START went to the first server already";
}

TEST_F(LinkReliabilityTest, MessageTheServerKeepsClosingOnIsSetAsideAndTheRestIsDelivered) {
    auto sqlite = std::make_shared<QueueSQlite>("001", dir.file("q.db"));
    startLink({}, sqlite);
    emptyQueue();
    ASSERT_TRUE(tickUntilState("Idle"));
    server->command("!closeon DEBUG GW0001;POISON");
    server->command("NFC sync");  // control lines are taken in order: once sent, the rule holds
    ASSERT_GE(server->waitFor("SENT"), 0);
    const std::string poison = "DEBUG GW0001;POISON;20240101T000000.000;x";
    ASSERT_TRUE(queue->enqueue(poison));
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(queue->enqueue(message(n)));

    ASSERT_TRUE(tickUntil([&] { return queue->getQueueSize() == 0; }));
    ASSERT_TRUE(tickUntil([&] { return record().firstArrivals.size() == 3; }));
    expectEveryMessageOnce(record(), 3);
    EXPECT_EQ(countReceived(poison), WSDevice::kClosesBeforeSetAside);
    EXPECT_TRUE(log.contains("set aside: the server closed the connection on it 10 times in a row: " + poison));
    // Kept in the store, apart from the queue. The store is read past the queue's lock,
    // so the link's service thread, which still answers through the queue, ends first.
    device.reset();
    stopServerLink();
    EXPECT_EQ(sqlite->getDevice()->query("SELECT MSG FROM WS_MSG_REFUSED;")["MSG"], poison);
}
