// The link state machine against a real TLS WebSocket server on loopback.
#include <gtest/gtest.h>

#include <algorithm>

#include "admin/SystemManager.h"
#include "link/LinkFixture.h"

using namespace vexo;
using vexo::test::LinkFixture;
using vexo::test::LinkTestServer;

namespace {

// Helpers shared by the link tests. A test starts the link and then drives it by hand: ticks from
// the test thread move the state machine, advance() moves its clock, and commands to the server
// change what comes back.
class WSDeviceTest : public LinkFixture {
protected:
    // Takes everything out, not just the status message, so a test must queue its own messages
    // after this call.
    void emptyQueue() {
        while (queue->getQueueSize() > 0) queue->dequeue();
    }
    // Starts the link against a server that answers messages in `mode` (ack, silent,
    // err), drops the device's own status message and ticks until the link is idle.
    bool startIdle(const std::string& mode = "ack") {
        LinkTestServer::Options options;
        options.mode = mode;
        startLink(options);
        // The queue is emptied before the ticks below; in silent or err mode a message left in it
        // would stay unacknowledged and hold the link in SendingMsg.
        emptyQueue();
        return tickUntilState("Idle");
    }
    // Starts the link against a server that answers AUTH with `code` (-1: never).
    void startWithAuthCode(int code) {
        LinkTestServer::Options options;
        options.authCode = code;
        // Leaves the ticking to the test and the status message in the queue, so a test that wants
        // an empty queue calls emptyQueue() itself.
        startLink(options);
    }
    // Connections the server has taken.
    int connections() const {
        int n = 0;
        // The whole line must equal CONNECT, and connections already closed count too, so a
        // reconnect gives 2.
        for (const auto& line : server->lines()) n += line == "CONNECT";
        return n;
    }
    // Index of the first log message equal to text at or after position from; -1 if none.
    static int indexOf(const std::vector<std::string>& messages, const std::string& text,
                       int from = 0) {
        // Compares whole messages, so the trailing blank in "Idle " matters. The start position
        // must be 0 or more, as it is turned into an unsigned index.
        for (int i = from; i < static_cast<int>(messages.size()); ++i)
            if (messages[static_cast<std::size_t>(i)] == text) return i;
        return -1;
    }
};

}  // namespace

TEST_F(WSDeviceTest, NormalCourseAuthenticatesStartsOnceAndDeliversInOrder) {
    ASSERT_TRUE(startIdle());
    ASSERT_GE(server->waitFor("RECV START GW0001;"), 0);
    EXPECT_TRUE(SystemManager::getInstance()->isOnline());

    // The log shows the course in order.
    auto messages = log.messages();
    int at = 0;
    // Each search begins just behind the previous hit, so the lines must appear in this order,
    // with others allowed between: a hit at 4 sets the next start to 5. A missing line fails its
    // own check and leaves the start unchanged, so the rest are still looked for.
    for (const char* line : {"Stopped ", "WebSocketClientDevice Connecting",
                             "WebSocketClientDevice connected", "Connecting WebSocketClientDevice",
                             "Check network link...", "WebSocketClientDevice Connected ",
                             "Validating ", " >> AUTH ", " >> START ", "Idle "}) {
        int found = indexOf(messages, line, at);
        EXPECT_GE(found, at) << line;
        if (found >= 0) at = found + 1;
    }
    auto received = server->received();
    ASSERT_GE(received.size(), 2u);
    EXPECT_EQ(received[0], "AUTH GW0001;E;R;B;es;4.1.1;");
    EXPECT_EQ(received[1].rfind("START GW0001;", 0), 0u);
    EXPECT_FALSE(log.contains("E;R;B")) << "the AUTH text is never logged";

    for (int i = 1; i <= 3; ++i) queue->enqueue("DB GW0001;B" + std::to_string(i) + ";1");
    // An empty queue and Idle together mean the last acknowledgement was handled; the server's
    // record of B3 may be read later and is waited for separately.
    ASSERT_TRUE(tickUntil([&] { return queue->getQueueSize() == 0 && WSDevice::currentStateName() == "Idle"; }));
    ASSERT_TRUE(tickUntilReceived("DB GW0001;B3;1"));
    received = server->received();
    std::vector<std::string> dbs;
    for (auto& r : received)
        if (r.rfind("DB ", 0) == 0) dbs.push_back(r);
    EXPECT_EQ(dbs, (std::vector<std::string>{"DB GW0001;B1;1", "DB GW0001;B2;1", "DB GW0001;B3;1"}));

    // A new connection authenticates again but sends no second START.
    std::size_t mark = server->lineCount();
    server->command("!close");
    // The mark was taken before the close, so the first AUTH does not satisfy this wait.
    ASSERT_TRUE(tickUntilReceived("AUTH GW0001", mark));
    ASSERT_TRUE(tickUntilState("Idle"));
    EXPECT_EQ(countReceived("START "), 1);
    EXPECT_EQ(countReceived("AUTH "), 2);
    EXPECT_TRUE(SystemManager::getInstance()->isOnline());
    EXPECT_EQ(device->connect(), 1) << "already connected";
}

TEST_F(WSDeviceTest, AcknowledgementSendsTheNextMessageAtOnceStillOneInFlight) {
    // The server stays silent, so the test decides when an acknowledgement arrives.
    ASSERT_TRUE(startIdle("silent"));
    for (int i = 1; i <= 3; ++i) queue->enqueue("DB GW0001;D" + std::to_string(i) + ";1");
    ASSERT_TRUE(tickUntilReceived("DB GW0001;D1;1"));
    for (int i = 0; i < 50; ++i) device->tick();
    EXPECT_EQ(countReceived("DB GW0001;D"), 1) << "one message in flight";

    // From here on no tick: each acknowledgement alone sends the next message.
    server->command("DB OK");
    ASSERT_GE(server->waitFor("RECV DB GW0001;D2;1"), 0);
    EXPECT_EQ(countReceived("DB GW0001;D3"), 0);
    // The mode changes before D2 is acknowledged: that acknowledgement releases D3, which the
    // server must then answer by itself for the queue to run empty.
    server->command("!mode ack");
    server->command("DB OK");
    ASSERT_GE(server->waitFor("RECV DB GW0001;D3;1"), 0);
    ASSERT_TRUE(waitUntil([&] { return queue->getQueueSize() == 0; }));
    EXPECT_EQ(WSDevice::currentStateName(), "Idle");
    EXPECT_EQ(countReceived("DB GW0001;D"), 3) << "each message exactly once";
}

TEST_F(WSDeviceTest, RefusedMessageIsSentAgainAndStaysQueued) {
    ASSERT_TRUE(startIdle("err"));
    queue->enqueue("DB GW0001;X;1");
    // Three receipts mean the refused message was repeated at least twice; it leaves the queue
    // with an acknowledgement, not with the sending.
    ASSERT_TRUE(tickUntil([&] { return countReceived("DB GW0001;X;1") >= 3; }));
    EXPECT_EQ(queue->getQueueSize(), 1);
    EXPECT_TRUE(log.contains("ERROR: received a error message in SendingMsg state: 16"));
    server->command("!mode ack");
    ASSERT_TRUE(tickUntil([&] { return queue->getQueueSize() == 0; }));
}

TEST_F(WSDeviceTest, AnswersToUnqueuedTextsNeverRemoveTheMessageInFlight) {
    ASSERT_TRUE(startIdle("silent"));
    queue->enqueue("DB GW0001;KEEP;1");
    ASSERT_TRUE(tickUntilReceived("DB GW0001;KEEP;1"));
    ASSERT_EQ(WSDevice::currentStateName(), "SendingMsg");
    std::size_t mark = log.lines().size();
    // These answers name commands other than DB, the one in flight: an acknowledgement, an AUTH
    // result and an error.
    server->command("START OK");
    server->command("AUTH GW0001;900");
    server->command("ERR PONG");
    ASSERT_TRUE(tickUntil([&] {
        int n = 0;
        auto lines = log.messages();
        for (std::size_t i = mark; i < lines.size(); ++i)
            n += lines[i].find("does not concern the message in flight") != std::string::npos;
        // Waits for all three to be handled; checking the queue earlier could pass before they had
        // arrived.
        return n >= 3;
    }));
    EXPECT_EQ(queue->getQueueSize(), 1);
    EXPECT_EQ(WSDevice::currentStateName(), "SendingMsg");
    server->command("DB OK");
    ASSERT_TRUE(tickUntil([&] { return queue->getQueueSize() == 0; }));
}

TEST_F(WSDeviceTest, MissingAcknowledgementClosesAndTheMessageGoesAgainAfterAuth) {
    ASSERT_TRUE(startIdle("silent"));
    queue->enqueue("DB GW0001;LATE;1");
    ASSERT_TRUE(tickUntilReceived("DB GW0001;LATE;1"));
    // Nothing happens before the time limit...
    advance(WSDevice::kAckTimeLimit - std::chrono::seconds(1));
    // 59 s have passed on the test's clock, one less than the limit named in the log text, so
    // these ticks must change nothing.
    for (int i = 0; i < 20; ++i) device->tick();
    EXPECT_EQ(WSDevice::currentStateName(), "SendingMsg");
    // ...then the connection is closed and, after a new AUTH, the message is sent first.
    std::size_t mark = server->lineCount();
    // Set before the last second runs out, so the repeated message finds a server that
    // acknowledges it.
    server->command("!mode ack");
    advance(std::chrono::seconds(1));
    ASSERT_TRUE(tickUntilReceived("AUTH GW0001", mark));
    ASSERT_TRUE(tickUntil([&] { return queue->getQueueSize() == 0; }));
    EXPECT_TRUE(tickUntil([&] { return countReceived("DB GW0001;LATE;1") == 2; }));
    EXPECT_TRUE(log.contains("No acknowledgement from the server within 60 s"));
}

TEST_F(WSDeviceTest, SerialRefusedWithCode2BlocksForGood) {
    startWithAuthCode(2);
    ASSERT_TRUE(tickUntilState("Blocked"));
    ASSERT_GE(server->waitFor("CLOSED"), 0);
    for (int i = 0; i < 200; ++i) device->tick();
    EXPECT_EQ(WSDevice::currentStateName(), "Blocked");
    EXPECT_EQ(countReceived("AUTH"), 1);
    EXPECT_EQ(connections(), 1) << "no further connection attempt";
}

TEST_F(WSDeviceTest, SerialRefusedWithOtherCodeRetriesAfter60sOnTheSameConnection) {
    startWithAuthCode(1);
    emptyQueue();
    ASSERT_TRUE(tickUntilReceived("AUTH GW0001"));
    ASSERT_TRUE(tickUntil([&] { return log.contains(" Invalid Serial Number.  Retry for 60s "); }));
    server->command("!authcode 0");
    // The retry must meet the new answer: wait until the server has taken it.
    server->command("!sync");
    ASSERT_GE(server->waitFor("SYNC"), 0);
    // 59 s plus the later 1 s make exactly the 60 s wait, so both sides of the limit are tested.
    advance(std::chrono::seconds(59));
    for (int i = 0; i < 50; ++i) device->tick();
    EXPECT_EQ(countReceived("AUTH"), 1) << "no AUTH before 60 s";
    const std::size_t mark = server->lineCount();
    advance(std::chrono::seconds(1));
    ASSERT_TRUE(tickUntilState("Idle"));
    // The link may reach Idle before the server's record of the AUTH it answered is read.
    ASSERT_GE(server->waitFor("RECV AUTH", mark), 0);
    EXPECT_EQ(countReceived("AUTH"), 2);
    EXPECT_EQ(connections(), 1) << "the same connection";
}

TEST_F(WSDeviceTest, RequestDuringValidationClosesAndAuthenticatesAgain) {
    startWithAuthCode(-1);  // AUTH stays unanswered
    ASSERT_TRUE(tickUntilReceived("AUTH GW0001"));
    std::size_t mark = server->lineCount();
    server->command("PING");
    // A zero timeout looks at the server log once without waiting, so the link keeps being ticked
    // between the looks.
    ASSERT_TRUE(tickUntil([&] { return server->waitFor("CLOSED", mark, std::chrono::seconds(0)) >= 0; }));
    EXPECT_TRUE(log.contains("Unexpected message received, closing connection..."));
    EXPECT_FALSE(SystemManager::getInstance()->isOnline());
    ASSERT_TRUE(tickUntilReceived("AUTH GW0001", mark));
}

TEST_F(WSDeviceTest, UnansweredAuthClosesAfter60sAndAuthenticatesOnANewConnection) {
    startWithAuthCode(-1);  // AUTH stays unanswered
    ASSERT_TRUE(tickUntilReceived("AUTH GW0001"));
    advance(WSDevice::kAckTimeLimit - std::chrono::seconds(1));
    for (int i = 0; i < 20; ++i) device->tick();
    EXPECT_EQ(WSDevice::currentStateName(), "Validating");
    std::size_t mark = server->lineCount();
    // The new answer must be in force before the limit passes, otherwise the second AUTH would go
    // unanswered as well.
    server->command("!authcode 0");
    server->command("!sync");
    ASSERT_GE(server->waitFor("SYNC", mark), 0);
    advance(std::chrono::seconds(1));
    ASSERT_TRUE(tickUntilReceived("AUTH GW0001", mark));
    ASSERT_TRUE(tickUntilState("Idle"));
    EXPECT_TRUE(log.contains("No answer to AUTH from the server within 60 s, closing connection"));
    EXPECT_EQ(countReceived("AUTH"), 2);
    // Unlike a refused serial, which is retried on the same connection, a missing answer costs the
    // connection.
    EXPECT_EQ(connections(), 2);
}

TEST_F(WSDeviceTest, StopEndsTheServiceThreadWhileAReferenceIsStillHeld) {
    startLink();
    ASSERT_TRUE(tickUntilState("Idle"));
    // As a handler on the service thread holds the client while it sends an answer.
    auto held = getWebsocket();
    // The test is a second owner of the client, so stopping cannot rely on the client's destructor
    // to end the thread.
    ASSERT_TRUE(held && held->hasLoopContext());
    stopServerLink();
    EXPECT_FALSE(getWebsocket());
    EXPECT_FALSE(held->hasLoopContext()) << "the service thread outlived the stop";
    EXPECT_FALSE(held->send("PONG 1"));
}
