// Server requests on the link, and bad server input, against the loopback server.
#include <gtest/gtest.h>

#include <atomic>

#include "admin/SystemManager.h"
#include "data/Data.h"
#include "data/DataBlock.h"
#include "data/DataManager.h"
#include "link/LinkFixture.h"
#include "machines/DeviceManager.h"
#include "platform/CommandRunner.h"

using namespace vexo;
using vexo::test::LinkFixture;
using vexo::test::LinkTestServer;

namespace {

// Each test starts with a running link in state Idle and an empty queue, so the sizes it checks
// refer to its own messages.
class WSDeviceRequestsTest : public LinkFixture {
protected:
    void SetUp() override {
        startLink();
        while (queue->getQueueSize() > 0) queue->dequeue();
        ASSERT_TRUE(tickUntilState("Idle"));
    }
    // The link still delivers: one queued message goes out and is acknowledged.
    void expectLinkWorks(const std::string& tag) {
        // The message leaves the queue only when it is acknowledged, so size 0 shows that the
        // answer came back. The check after it shows that the server received this very text,
        // which is why callers use a new tag each time.
        queue->enqueue("DB GW0001;" + tag + ";1");
        ASSERT_TRUE(tickUntil([&] { return queue->getQueueSize() == 0; })) << tag;
        EXPECT_TRUE(tickUntilReceived("DB GW0001;" + tag + ";1")) << tag;
    }
    // Keeps the link running until the text appears. Lines captured earlier count too, so a
    // message that can occur repeatedly needs a start index, as in the DB WRITE refusals below.
    bool logged(const std::string& text) {
        return tickUntil([&] { return log.contains(text); });
    }
};

// A device whose status the server asks for.
class PlainDevice : public IDeviceTCP {
public:
    explicit PlainDevice(std::string id) : IDeviceTCP(std::move(id), {}) {}
    int16_t connect() override { return 0; }
    void disconnect() override {}
    int readRegisters(std::shared_ptr<DataBlock>) override { return 0; }
    int writeRegisters(std::shared_ptr<DataBlock>) override { return 0; }
    int getDataTypeSize(int) const override { return 0; }
    int getAddressMode() const override { return 0; }
    int getDeviceCategory() const override { return 0; }
};

// Records the blocks it is asked to write.
class WritingDevice : public IDevice {
public:
    WritingDevice() : IDevice("050") {}
    int16_t connect() override { return 0; }
    void disconnect() override {}
    int readRegisters(std::shared_ptr<DataBlock>) override { return 0; }
    int writeRegisters(std::shared_ptr<DataBlock> block) override {
        // The same mutex guards the reading in writes(), so a test can poll the count even if the
        // block is written on another thread.
        std::lock_guard<std::mutex> lock(mutex);
        written.push_back(block->getId());
        return 0;
    }
    int getDataTypeSize(int type) const override { return internalDataTypeSize(type); }
    int getAddressMode() const override { return 0; }
    int getDeviceCategory() const override { return 0; }
    std::size_t writes() {
        std::lock_guard<std::mutex> lock(mutex);
        return written.size();
    }
    std::mutex mutex;
    std::vector<std::string> written;
};

// Answers the VPN probes: the server process runs and has a name.
class VpnRunner : public platform::CommandRunner {
public:
    int run(const std::string& command) override {
        std::lock_guard<std::mutex> lock(mutex);
        commands.push_back(command);
        return 0;
    }
    platform::CommandResult capture(const std::string& command) override {
        std::lock_guard<std::mutex> lock(mutex);
        commands.push_back(command);
        // Any output of the process list counts as a running server; the vpncmd answer supplies
        // the name. Other commands succeed with empty output.
        if (command.find("ps -Ac") != std::string::npos) return {0, "4321"};
        if (command.find("vpncmd") != std::string::npos) return {0, "gw-77.vpnazure.net"};
        return {0, ""};
    }
    std::mutex mutex;
    std::vector<std::string> commands;
};

}  // namespace

TEST_F(WSDeviceRequestsTest, PingIsAnsweredInIdleOnly) {
    server->command("PING");
    ASSERT_TRUE(tickUntilReceived("PONG "));
    EXPECT_TRUE(log.contains(" << PING "));
    EXPECT_TRUE(log.contains(" >> PONG "));
    EXPECT_EQ(WSDevice::currentStateName(), "Idle");

    // While a message waits for its acknowledgement: no PONG, a warning; other
    // requests are answered and the link keeps waiting.
    server->command("!mode silent");
    queue->enqueue("DB GW0001;WAIT;1");
    ASSERT_TRUE(tickUntilReceived("DB GW0001;WAIT;1"));
    server->command("PING");
    ASSERT_TRUE(logged("WARNING: received a unknown message in SendingMsg state: 6"));
    // The VPNSTAT answer also proves that the link got past the PING, so the PONG count can be
    // checked without waiting for a fixed time.
    server->command("VPNSTAT");
    ASSERT_TRUE(tickUntilReceived("VPNSTAT GW0001;"));
    // The one PONG is the answer given in Idle at the start.
    EXPECT_EQ(countReceived("PONG "), 1);
    EXPECT_EQ(WSDevice::currentStateName(), "SendingMsg");
    EXPECT_EQ(queue->getQueueSize(), 1);
    server->command("DB OK");
    ASSERT_TRUE(tickUntil([&] { return queue->getQueueSize() == 0; }));
}

TEST_F(WSDeviceRequestsTest, StatusRequestsAreAnsweredDirectlyOrQueued) {
    server->command("CONFIG");
    ASSERT_TRUE(tickUntilReceived("CONFIG GW0001;VEXOSTR_"));
    server->command("NETSTAT");
    ASSERT_TRUE(tickUntilReceived("NETSTAT GW0001;"));
    server->command("VPNSTAT");
    ASSERT_TRUE(tickUntilReceived("VPNSTAT GW0001;"));
    server->command("NEW_VERSION;GW0001;2.0");
    ASSERT_TRUE(logged(" << NEW_VERSION 2.0"));

    auto other = std::make_shared<PlainDevice>("004");
    // Gives DEVSTAT a device to report on. It is unregistered again at the end because the manager
    // is shared by the whole process.
    DeviceManager::getInstance()->registerDevice("004", other);
    server->command("DEVSTAT");
    ASSERT_TRUE(tickUntilReceived("DEVSTAT GW0001;004;"));
    // The DEVSTAT reply goes through the queue, so the test waits for its acknowledgement before
    // it removes the device.
    ASSERT_TRUE(tickUntil([&] { return queue->getQueueSize() == 0; }));
    DeviceManager::getInstance()->unregisterDevice(other);
    EXPECT_EQ(WSDevice::currentStateName(), "Idle");
}

TEST_F(WSDeviceRequestsTest, DataWriteReachesTheItemAndTheDeviceOnlyWhenAllowed) {
    auto machine = std::make_shared<WritingDevice>();
    // The manager is a singleton, so blocks left from elsewhere could take the ids or positions
    // used here.
    DataManager::getInstance()->clearDataBlocks();
    auto writable = std::make_shared<DataBlock>("77", "1", "PLC", 0, machine);
    writable->setWritable(1);
    writable->addData("SPEED", DOUBLE, 0, 1, false, "", 0, 0, "");
    writable->addData("FLAGS", BYTE, 0, 1, false, "", 0, 1, "");
    DataManager::getInstance()->addDataBlock(writable);
    auto readOnly = std::make_shared<DataBlock>("78", "1", "RO", 0, machine);
    readOnly->addData("X", DOUBLE, 0, 1, false, "", 0, 0, "");
    DataManager::getInstance()->addDataBlock(readOnly);

    // The pieces after the serial are the block 77, the item index 0, a 0 for a whole value, and
    // the value 12.5.
    server->command("DB WRITE;GW0001;77;0;0;12.5");
    ASSERT_TRUE(tickUntil([&] { return machine->writes() == 1; }));
    EXPECT_DOUBLE_EQ(writable->getDataAt(0)->getValue(), 12.5);
    EXPECT_TRUE(log.contains(" << DBWRITE PLC"));
    // With 1 in the third place the request writes a single bit: item 1, bit 3, value 1. FLAGS was
    // 0, so it becomes 2^3 = 8.
    server->command("DB WRITE;GW0001;77;1;1;3;1");
    ASSERT_TRUE(tickUntil([&] { return machine->writes() == 2; }));
    EXPECT_DOUBLE_EQ(writable->getDataAt(1)->getValue(), 8);

    // Not writable, unknown block, index out of range: nothing written, a refusal logged.
    for (const char* request : {"DB WRITE;GW0001;78;0;0;1", "DB WRITE;GW0001;99;0;0;1",
                                "DB WRITE;GW0001;77;9;0;1"}) {
        // Each request must cause a refusal of its own. Searching from this index keeps the line
        // of an earlier request from passing the check.
        std::size_t before = log.lines().size();
        server->command(request);
        ASSERT_TRUE(tickUntil([&] {
            auto lines = log.messages();
            for (std::size_t i = before; i < lines.size(); ++i)
                if (lines[i].find("DB WRITE refused") != std::string::npos) return true;
            return false;
        })) << request;
    }
    // Still the two allowed writes: a refused request reaches neither the device nor the item.
    EXPECT_EQ(machine->writes(), 2u);
    EXPECT_DOUBLE_EQ(readOnly->getDataAt(0)->getValue(), 0);
    DataManager::getInstance()->clearDataBlocks();
}

TEST_F(WSDeviceRequestsTest, SetModeStartsTheVpnAndQueuesItsName) {
    auto runner = std::make_shared<VpnRunner>();
    // The runner is global and has to be in place before the first SETMODE, or real system
    // commands would run.
    platform::setCommandRunner(runner);
    setVpnProbePause(std::chrono::milliseconds(1));

    server->command("SETMODE;3");  // VPN stopped: nothing to stop
    ASSERT_TRUE(tickUntil([&] { return ConfigManager::getInstance()->getMode() == 3; }));
    server->command("SETMODE;2");
    ASSERT_TRUE(tickUntilReceived("VPN GW0001;"));
    EXPECT_EQ(SystemManager::getInstance()->getVpnState(), 3);
    EXPECT_TRUE(log.contains("VPN Name: gw-77.vpnazure.net"));
    ASSERT_TRUE(tickUntil([&] { return queue->getQueueSize() == 0; }));
    // Ends the wait thread before the commands are counted and the runner is taken away.
    stopVpnWait();
    auto count = [&](const std::string& command) {
        std::lock_guard<std::mutex> lock(runner->mutex);
        int n = 0;
        // The comparison yields 0 or 1, so n is the number of exact matches.
        for (auto& c : runner->commands) n += c == command;
        return n;
    };
    // The start command runs on a thread of its own, which a loaded machine may
    // schedule after the link has already seen the server process.
    ASSERT_TRUE(waitUntil([&] { return count("vpnserver start") > 0; }));
    EXPECT_EQ(count("vpnserver start"), 1);
    // SETMODE;3 came while the VPN was stopped, so no stop command was due.
    EXPECT_EQ(count("vpnserver stop"), 0);
    // Mode, probe pause and runner outlive the test, so they are put back for the next one.
    ConfigManager::getInstance()->setMode(0);
    setVpnProbePause(std::chrono::milliseconds(1000));
    platform::setCommandRunner(nullptr);
}

TEST_F(WSDeviceRequestsTest, SecondVpnStartNeverHoldsUpTheLinkAndTheWaitEndsAfter240s) {
    // This runner reports no server process, so the wait can end only by its time limit or by
    // being stopped.
    auto runner = std::make_shared<platform::RecordingCommandRunner>();  // no VPN process
    platform::setCommandRunner(runner);
    setVpnProbePause(std::chrono::milliseconds(1));
    server->command("SETMODE;2");
    ASSERT_TRUE(tickUntil([] { return isVpnWaitRunning(); }));
    ASSERT_TRUE(logged("Waiting for VPN..."));
    // A second request while the wait runs: answered at once, the link is not held up.
    server->command("SETMODE;2");
    server->command("PING");
    ASSERT_TRUE(tickUntilReceived("PONG "));
    // The PONG arrived while the wait was still going on, so the wait does not run inside the
    // link's own loop.
    EXPECT_TRUE(isVpnWaitRunning());
    // 240 seconds without a VPN server process: the wait gives up, nothing is queued.
    // (The second request restarted the window; the clock moves on until it is over.)
    ASSERT_TRUE(tickUntil([&] {
        // Moves the test clock on by the whole limit in each pass, so four minutes of waiting take
        // only moments of real time.
        advance(std::chrono::seconds(240));
        return !isVpnWaitRunning();
    }));
    EXPECT_TRUE(log.contains("VPN Server is not working, stopping by timeout..."));
    EXPECT_EQ(queue->getQueueSize(), 0);
    // Counts whole messages: a second wait thread would have logged the same line again.
    int waits = 0;
    for (const auto& m : log.messages()) waits += m == "Waiting for VPN...";
    EXPECT_EQ(waits, 1) << "one wait thread at a time";
    stopVpnWait();
    ConfigManager::getInstance()->setMode(0);
    SystemManager::getInstance()->setVpnState(0);
    setVpnProbePause(std::chrono::milliseconds(1000));
    platform::setCommandRunner(nullptr);
}

TEST_F(WSDeviceRequestsTest, BadServerInputIsLoggedAndTheLinkKeepsWorking) {
    // Each input is followed by the log line it must cause. A command starting with "!" tells the
    // test server what to do or send. For example, "!big 300" sends 300 bytes of x, of which the
    // log shows the first 256 and then the full length.
    struct Case {
        std::string command;  // what the server sends
        std::string logLine;  // the ERROR (or answer) it must cause
    } cases[] = {
        {"HELLO;1", "Error parsing data (LWS_CALLBACK_CLIENT_RECEIVE): HELLO;1"},
        {"EMERG;1", "Error parsing data (LWS_CALLBACK_CLIENT_RECEIVE): EMERG;1"},
        {"DB WRITE;GW0001;B;x", "ERROR IN ParseCommand EXECUTING ParseData"},
        {"CONFIG_S;x", " >> SETCONFIG ERROR"},
        {"!zipbomb 40", " >> SETCONFIG ERROR"},
        {"!big 300", "Error parsing data (LWS_CALLBACK_CLIENT_RECEIVE): " + std::string(256, 'x') +
                         "... (300 bytes)"},
        {"!big 20971520", "bytes refused, closing the connection"},
        {"!binary 64", "binary message refused, closing the connection"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The oversized and the binary message close the connection, so the next round has to wait
        // until the link has reconnected and is idle.
        ASSERT_TRUE(tickUntilState("Idle"));
        server->command(c.command);
        EXPECT_TRUE(logged(c.logLine));
        // A logged error is not enough: a message must still get through after each input, and the
        // number keeps the tags distinct.
        expectLinkWorks("after" + std::to_string(n++));
    }
    // The two inputs that end in SETCONFIG ERROR are each answered to the server as well.
    EXPECT_EQ(countReceived("CONFIG_S ERR"), 2);

    // An empty frame and a flood of PINGs.
    std::size_t mark = server->lineCount();
    server->command("!empty");
    server->command("!flood 300 PING");
    ASSERT_TRUE(tickUntil([&] { return countReceived("PONG ") >= 300; }));
    // The wait above ends at 300 or more, and this line rules out extra answers. No PING was sent
    // earlier in this test, so the count started at 0.
    EXPECT_EQ(countReceived("PONG "), 300);
    expectLinkWorks("afterflood");
    // With a timeout of zero this only looks at the lines already there; -1 means that neither the
    // empty frame nor the flood closed the connection.
    EXPECT_EQ(server->waitFor("CLOSED", mark, std::chrono::seconds(0)), -1);
}
