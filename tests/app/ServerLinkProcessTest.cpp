// The console program's server link end to end: the real vexo program, its SQLite
// queue file and a real TLS WebSocket server on loopback. The gateway is killed
// (SIGKILL) in the middle of a backlog and started again: nothing is lost.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/PackedText.h"
#include "link/QueueSQlite.h"
#include "support/LinkTestServer.h"
#include "support/TempDir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vexo::test::LinkTestServer;

const std::string kPrefix = "DEBUG GW0001;C;20240101T000000.000;";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Messages starting with prefix still in the queue file, -1 while it cannot be read.
int queuedMessages(const std::string& db, const std::string& prefix) {
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(h);
        return -1;
    }
    sqlite3_busy_timeout(h, 2000);
    int count = -1;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT COUNT(*) FROM WS_MSG WHERE substr(MSG,1,?1)=?2", -1, &st,
                           nullptr) == SQLITE_OK) {
        sqlite3_bind_int(st, 1, static_cast<int>(prefix.size()));
        sqlite3_bind_text(st, 2, prefix.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW) count = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return count;
}

// Test messages still in the queue file, -1 while it cannot be read.
int queuedTestMessages(const std::string& db) { return queuedMessages(db, kPrefix); }

class ServerLinkProcess : public ::testing::Test {
protected:
    void SetUp() override {
        program = dir.file("vexo");
        std::error_code ec;
        fs::create_hard_link(VEXO_BINARY_DIR "/vexo", program, ec);
        if (ec) fs::copy_file(VEXO_BINARY_DIR "/vexo", program, ec);
        ASSERT_FALSE(ec) << ec.message();
        // A key for this test only; the child reads it from its environment.
        ::setenv("VEXO_SERIAL_AES_KEY", "00112233445566778899aabbccddeeff", 1);
        ::setenv("VEXO_SERIAL_AES_IV", "0f0e0d0c0b0a09080706050403020100", 1);
        ::setenv("TARVEX_CA_FILE", vexo::test::testCertificates().caFile.c_str(), 1);
        ::setenv("TARVEX_LOG_FILE", dir.file("log.txt").c_str(), 1);
        ::setenv("VEXO_COMMAND_RUNNER", "record", 1);
        serial = vexo::base64Encode(vexo::aesEncrypt("GW0001"));
    }
    void TearDown() override { kill(SIGKILL); }

    void writeSettings(const std::string& url) {
        std::ofstream(dir.file("settings.xml")) << R"(<?xml version="1.0"?>
<settings>
	<system/>
	<configuration>
		<config type="SERIAL_NUMBER">)" << serial << R"(</config>
		<config type="LOG_LEVEL">2</config>
		<config type="INIT_SLEEP">0</config>
		<config type="LOOP_SLEEP">10</config>
		<config type="PRODUCTION_ACTIVE">0</config>
	</configuration>
	<devices>
		<device type="WebSocketClientDevice" id="001" alias="SERVER">
			<conn><config type="IP">)" << url << R"(</config></conn>
		</device>
	</devices>
	<queues>
		<queue type="QueueSQlite" key="001">)" << dir.file("q.db") << R"(</queue>
	</queues>
	<memory/>
	<expressions/>
	<maintenances/>
</settings>
)";
    }

    void start() {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, dir.file("out.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        char* argv[] = {program.data(), nullptr};
        ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    void kill(int signal) {
        if (pid <= 0) return;
        ::kill(pid, signal);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
    }

    std::set<int> receivedNumbers() {
        std::set<int> numbers;
        for (const auto& r : server->received())
            if (r.rfind(kPrefix, 0) == 0) numbers.insert(std::stoi(r.substr(kPrefix.size())));
        return numbers;
    }
    bool waitUntil(const std::function<bool()>& condition) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < end) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return condition();
    }

    vexo::test::TempDir dir;
    std::string program;
    std::string serial;
    pid_t pid = -1;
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
        << readFile(dir.file("out.txt"));
    kill(SIGKILL);
    const int left = queuedTestMessages(dir.file("q.db"));
    EXPECT_GT(left, 0) << "killed before the backlog was through";
    EXPECT_LT(left, kCount);

    start();
    ASSERT_TRUE(waitUntil([&] { return queuedTestMessages(dir.file("q.db")) == 0; }))
        << readFile(dir.file("out.txt"));
    ASSERT_TRUE(waitUntil([&] { return receivedNumbers().size() == kCount; }));
    EXPECT_EQ(*receivedNumbers().begin(), 0);
    EXPECT_EQ(*receivedNumbers().rbegin(), kCount - 1);
    int starts = 0, auths = 0;
    for (const auto& r : server->received()) {
        starts += r.rfind("START GW0001;", 0) == 0;
        auths += r.rfind("AUTH GW0001;", 0) == 0;
    }
    EXPECT_EQ(auths, 2);
    EXPECT_EQ(starts, 2) << "one START per process";

    // A configuration from the server is applied and the link carries on.
    std::string packed = vexo::base64Encode(vexo::compressString(readFile(dir.file("settings.xml"))));
    packed.erase(std::remove(packed.begin(), packed.end(), '\n'), packed.end());
    server->command("CONFIG_S;x;" + packed);
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& r : server->received())
            if (r.rfind("CONFIG_S ", 0) == 0) return true;
        return false;
    })) << readFile(dir.file("out.txt"));
    EXPECT_GE(server->waitFor("RECV CONFIG_S OK", 0, std::chrono::seconds(0)), 0)
        << readFile(dir.file("out.txt"));
    // The link answers PING only while it waits for no acknowledgement, and the applied
    // configuration queues status messages of its own: ask again until one is answered.
    auto lastPing = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    ASSERT_TRUE(waitUntil([&] {
        if (std::chrono::steady_clock::now() - lastPing >= std::chrono::seconds(1)) {
            server->command("PING");
            lastPing = std::chrono::steady_clock::now();
        }
        return server->waitFor("RECV PONG ", 0, std::chrono::seconds(0)) >= 0;
    })) << readFile(dir.file("out.txt"));

    // SIGINT ends the program in order, its WebSocket thread included.
    ::kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    pid = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2) << readFile(dir.file("out.txt"));
}

TEST_F(ServerLinkProcess, ABrokenTextFrameIsRefusedTheLinkComesBackAndSigintEndsTheProgram) {
    server = std::make_unique<LinkTestServer>();
    writeSettings(server->url());
    start();
    auto authCount = [&] {
        int auths = 0;
        for (const auto& r : server->received()) auths += r.rfind("AUTH GW0001;", 0) == 0;
        return auths;
    };
    ASSERT_TRUE(waitUntil([&] { return server->waitFor("RECV START ", 0, std::chrono::seconds(0)) >= 0; }))
        << readFile(dir.file("out.txt"));
    // A long text frame with a byte that is never UTF-8 near its start.
    server->command("!frame 81 9000 10 ff");
    ASSERT_TRUE(waitUntil([&] { return authCount() == 2; })) << readFile(dir.file("out.txt"));
    EXPECT_NE(readFile(dir.file("out.txt"))
                  .find("ERROR: WebSocket: text message that is not UTF-8 refused"),
              std::string::npos);

    ::kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    pid = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2) << readFile(dir.file("out.txt"));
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
        blocks << "\t\t<datablock id=\"" << id << "\" name=\"" << id << "\" device=\"020\" permissions=\"R\" "
               << "sendcondition=\"" << id << ".LAST_SENDED&gt;=5000\"><data type=\"DWORD\" name=\"V\"/></datablock>\n";
        expression << id << ".V := " << id << ".V + 1;\n";
    }
    std::ofstream(dir.file("settings.xml")) << R"(<?xml version="1.0"?>
<settings>
	<system/>
	<configuration>
		<config type="SERIAL_NUMBER">)" << serial << R"(</config>
		<config type="LOG_LEVEL">1</config>
		<config type="INIT_SLEEP">0</config>
		<config type="PRODUCTION_ACTIVE">0</config>
	</configuration>
	<devices>
		<device type="WebSocketClientDevice" id="001" alias="SERVER">
			<conn><config type="IP">)" << server->url() << R"(</config></conn>
		</device>
		<device type="GenericDevice" id="020" alias="GEN"><conn/></device>
	</devices>
	<queues>
		<queue type="QueueSQlite" key="001">)" << dir.file("q.db") << R"(</queue>
	</queues>
	<memory>
)" << blocks.str() << R"(	</memory>
	<expressions>
		<expression id="E001" cron="* * * * * *">)" << expression.str() << R"(</expression>
	</expressions>
	<maintenances/>
</settings>
)";
    start();
    auto dbReceived = [&] {
        int n = 0;
        for (const auto& r : server->received()) n += r.rfind("DB GW0001;", 0) == 0;
        return n;
    };
    // Running: the first round of all blocks has reached the server.
    ASSERT_TRUE(waitUntil([&] { return dbReceived() >= kBlocks; })) << readFile(dir.file("out.txt"));
    const int first = dbReceived();
    int largest = 0;
    for (int second = 0; second < 25; ++second) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        largest = std::max(largest, queuedMessages(dir.file("q.db"), "DB "));
    }
    const int delivered = dbReceived() - first;
    // 25 s produce up to 5 rounds of 800 (fewer on a loaded machine): the queue never
    // held two rounds at once, and at least two rounds went through (one message per
    // main-loop pass would have sent 250).
    EXPECT_LT(largest, 2 * kBlocks);
    EXPECT_GE(delivered, 2 * kBlocks) << readFile(dir.file("out.txt"));
    kill(SIGINT);
}
