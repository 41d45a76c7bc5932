// The console program's server link end to end: the real vexo program, its SQLite
// queue file and a real TLS WebSocket server on loopback. The gateway is killed
// (SIGKILL) in the middle of a backlog and started again: nothing is lost.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "core/PackedText.h"
#include "link/QueueSQlite.h"
#include "support/ChildProgram.h"
#include "support/FileText.h"
#include "support/LinkTestServer.h"
#include "support/ProcessSettings.h"
#include "support/SqliteNumber.h"
#include "support/TempDir.h"

namespace {

using vexo::test::LinkTestServer;

const std::string kPrefix = "DEBUG GW0001;C;20240101T000000.000;";

// Messages starting with prefix still in the queue file, -1 while it cannot be read.
int queuedMessages(const std::string& db, const std::string& prefix) {
    return vexo::test::sqliteNumber(db, "SELECT COUNT(*) FROM WS_MSG WHERE substr(MSG,1,length(?1))=?1", {prefix});
}

// Test messages still in the queue file, -1 while it cannot be read.
int queuedTestMessages(const std::string& db) { return queuedMessages(db, kPrefix); }

class ServerLinkProcess : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(program.ok());
        // The key the serial number is encrypted with is the program's too.
        vexo::test::exportEnvironment(vexo::test::linkEnvironment(dir));
    }

    // The smallest settings with the test serial number, the server at `url` and queue
    // "001" in the SQLite file q.db.
    vexo::test::ProcessSettings settings(const std::string& url) {
        vexo::test::ProcessSettings settings;
        settings.serial = vexo::test::encryptedSerial();
        settings.serverUrl = url;
        settings.sqliteQueue(dir.file("q.db"));
        return settings;
    }
    void writeSettings(const std::string& url) { settings(url).write(dir.file("settings.xml")); }

    void start() { ASSERT_TRUE(program.start({}, vexo::test::linkEnvironment(dir))); }
    void kill(int signal) {
        program.signal(signal);
        program.waitExit();
    }
    std::string output() const { return program.output(); }

    std::set<int> receivedNumbers() {
        std::set<int> numbers;
        for (const auto& r : server->received())
            if (r.rfind(kPrefix, 0) == 0) numbers.insert(std::stoi(r.substr(kPrefix.size())));
        return numbers;
    }
    bool waitUntil(const std::function<bool()>& condition) { return program.waitUntil(condition); }

    vexo::test::TempDir dir;
    // Both runs' output in one file, for the failure messages.
    vexo::test::ChildProgram program{VEXO_BINARY_DIR "/vexo", dir.path(), {.appendOutput = true}};
    std::unique_ptr<LinkTestServer> server;
};

}  // namespace

TEST_F(ServerLinkProcess, KilledMidBacklogLosesNothingThenAppliesAReceivedConfiguration) {
    constexpr int kCount = 300;
    {
        vexo::QueueSQlite queue("001", dir.file("q.db"));
        ASSERT_EQ(queue.open(), 0);
        for (int n = 0; n < kCount; ++n) ASSERT_TRUE(queue.enqueue(kPrefix + std::to_string(n)));
        queue.close();
    }
    server = std::make_unique<LinkTestServer>();
    writeSettings(server->url());
    start();
    ASSERT_TRUE(waitUntil([&] { return receivedNumbers().size() >= 40; }))
        << output();
    kill(SIGKILL);
    const int left = queuedTestMessages(dir.file("q.db"));
    EXPECT_GT(left, 0) << "killed before the backlog was through";
    EXPECT_LT(left, kCount);

    start();
    ASSERT_TRUE(waitUntil([&] { return queuedTestMessages(dir.file("q.db")) == 0; }))
        << output();
    ASSERT_TRUE(waitUntil([&] { return receivedNumbers().size() == kCount; }));
    EXPECT_EQ(*receivedNumbers().begin(), 0);
    EXPECT_EQ(*receivedNumbers().rbegin(), kCount - 1);
    EXPECT_EQ(server->receivedCount("AUTH GW0001;"), 2);
    EXPECT_EQ(server->receivedCount("START GW0001;"), 2) << "one START per process";

    // A configuration from the server is applied and the link carries on.
    std::string packed = vexo::base64Encode(vexo::compressString(vexo::test::fileText(dir.file("settings.xml"))));
    packed.erase(std::remove(packed.begin(), packed.end(), '\n'), packed.end());
    server->command("CONFIG_S;x;" + packed);
    ASSERT_TRUE(waitUntil([&] { return !server->firstReceived("CONFIG_S ").empty(); })) << output();
    EXPECT_GE(server->waitFor("RECV CONFIG_S OK", 0, std::chrono::seconds(0)), 0)
        << output();
    // The link answers PING only while it waits for no acknowledgement, and the applied
    // configuration queues status messages of its own: ask again until one is answered.
    auto lastPing = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    ASSERT_TRUE(waitUntil([&] {
        if (std::chrono::steady_clock::now() - lastPing >= std::chrono::seconds(1)) {
            server->command("PING");
            lastPing = std::chrono::steady_clock::now();
        }
        return server->waitFor("RECV PONG ", 0, std::chrono::seconds(0)) >= 0;
    })) << output();

    // SIGINT ends the program in order, its WebSocket thread included.
    ASSERT_TRUE(program.signal(SIGINT));
    EXPECT_EQ(program.waitExit(), 2) << output();
}

TEST_F(ServerLinkProcess, ABrokenTextFrameIsRefusedTheLinkComesBackAndSigintEndsTheProgram) {
    server = std::make_unique<LinkTestServer>();
    writeSettings(server->url());
    start();
    ASSERT_TRUE(waitUntil([&] { return server->waitFor("RECV START ", 0, std::chrono::seconds(0)) >= 0; }))
        << output();
    // A long text frame with a byte that is never UTF-8 near its start.
    server->command("!frame 81 9000 10 ff");
    ASSERT_TRUE(waitUntil([&] { return server->receivedCount("AUTH GW0001;") == 2; })) << output();
    EXPECT_NE(output().find("ERROR: WebSocket: text message that is not UTF-8 refused"),
              std::string::npos);

    ASSERT_TRUE(program.signal(SIGINT));
    EXPECT_EQ(program.waitExit(), 2) << output();
}

// Many blocks sending every 5 s at the default LOOP_SLEEP: the link keeps up, so queue
// "001" stays near empty instead of growing. 800 blocks queue 160 DB messages a second
// on average (800 at once every 5 s); a link that sends one message per main-loop pass
// would manage 10 a second. The margins are wide: the link must keep up with a small
// share of what it can send, whatever the machine's load does to the producers.
TEST_F(ServerLinkProcess, EightHundredBlocksEveryFiveSecondsLeaveTheQueueNearEmpty) {
    constexpr int kBlocks = 800;
    LinkTestServer::Options options;
    options.quiet = false;
    server = std::make_unique<LinkTestServer>(options);
    std::ostringstream blocks, expression;
    for (int b = 0; b < kBlocks; ++b) {
        char id[8];
        std::snprintf(id, sizeof id, "B%03d", b);
        blocks << "<datablock id=\"" << id << "\" name=\"" << id << "\" device=\"020\" permissions=\"R\" "
               << "sendcondition=\"" << id << ".LAST_SENDED&gt;=5000\"><data type=\"DWORD\" name=\"V\"/></datablock>\n";
        expression << id << ".V := " << id << ".V + 1;\n";
    }
    // The program's own LOOP_SLEEP.
    auto many = settings(server->url());
    many.set("LOG_LEVEL", "1").drop("LOOP_SLEEP");
    many.devices = R"(<device type="GenericDevice" id="020" alias="GEN"><conn/></device>)";
    many.memory = blocks.str();
    many.expressions = "<expression id=\"E001\" cron=\"* * * * * *\">" + expression.str() + "</expression>";
    many.write(dir.file("settings.xml"));
    start();
    auto dbReceived = [&] { return server->receivedCount("DB GW0001;"); };
    // Running: the first round of all blocks has reached the server.
    ASSERT_TRUE(waitUntil([&] { return dbReceived() >= kBlocks; })) << output();
    const int first = dbReceived();
    // Two more rounds of every block reach the server, however long a loaded machine
    // takes to produce them; during that and at least 25 s the queue never holds two
    // rounds at once. A link that sent one message per main-loop pass (10 a second
    // against 160 produced) would hold two rounds in its queue by the third round.
    int largest = 0;
    const auto since = std::chrono::steady_clock::now();
    const auto watched = since + std::chrono::seconds(25), deadline = since + std::chrono::seconds(180);
    while ((dbReceived() - first < 2 * kBlocks || std::chrono::steady_clock::now() < watched) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        largest = std::max(largest, queuedMessages(dir.file("q.db"), "DB "));
    }
    EXPECT_GE(dbReceived() - first, 2 * kBlocks) << output();
    EXPECT_LT(largest, 2 * kBlocks);
    kill(SIGINT);
}
