// VideoJet1000Device against a scripted unit on loopback: the block, the status
// request every 5 s (manual clock), the reply log line, reconnecting, failures
// reported once per outage, and what releasing the device leaves behind.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/ConfigManager.h"
#include "core/Log.h"
#include "data/Data.h"
#include "data/DataBlock.h"
#include "data/DataManager.h"
#include "machines/DeviceManager.h"
#include "machines/DeviceTestSupport.h"
#include "machines/S7TestServer.h"
#include "printers/PrinterTestSupport.h"
#include "printers/VideoJet1000Device.h"
#include "support/LogCapture.h"
#include "support/TcpPeer.h"

namespace vexo::test {
namespace {

using namespace std::chrono_literals;
using vexo::testing::freeLoopbackPort;
using vexo::testing::MainQueue;
using vexo::testing::ManualClock;

// STX, the letters G and A, then ETX. These four bytes are both the trigger for the peer's
// scripted reply and the exact text that received() is compared with.
const std::string kRequest("\x02\x47\x41\x03", 4);

// Linux lists one directory per thread of the process under /proc/self/task, so the number of
// entries is the number of live threads, test helpers included.
std::size_t threadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Each test puts its TcpPeer on its own stack, so the peer is already gone when TearDown
// disconnects the devices. Time moves only when a test advances the manual clock, while connecting
// and receiving happen in real time on the I/O thread and must be awaited.
class VideoJet1000DeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The log level, the configuration and the data blocks belong to the whole process, so a
        // block left by an earlier test would otherwise still be found here.
        SetReportingLevel(logERROR);
        ConfigManager::getInstance()->resetToDefaults();
        DataManager::getInstance()->clearDataBlocks();
    }
    void TearDown() override {
        // Disconnecting comes while the I/O thread still runs and before any fixture member is
        // destroyed.
        for (auto& d : devices) d->disconnect();
        DataManager::getInstance()->clearDataBlocks();
    }
    std::shared_ptr<VideoJet1000Device> make(const std::string& ip, int port, const std::string& id = "060") {
        ConnectionParams p;
        p.ip = ip;
        p.port = port;
        auto d = std::make_shared<VideoJet1000Device>(id, p, io.context());
        d->setClock(clock.function());
        auto o = VideoJet1000Link::defaultOptions();
        // With no pause between attempts, a tick() can reconnect without moving the manual clock,
        // which would also move the 5 s status period.
        o.retryPause = 0ms;
        d->getLink().setOptions(o);
        // The fixture shares ownership so that TearDown can reach every device. A test that
        // expects a device to be destroyed must clear this vector first.
        devices.push_back(d);
        return d;
    }
    // The device states the server is told from now on, once it has been told `count`
    // of them (the queue is emptied as the server link does).
    std::vector<std::string> told(std::size_t count) {
        std::vector<std::string> states;
        // The result of the wait is ignored on purpose: after a timeout the short list is
        // returned, and the caller's comparison fails showing what did arrive. More than `count`
        // states can come back too, which fails the comparison as well.
        eventually([&] {
            for (const auto& m : queue.messages("DEVSTAT")) states.push_back(vexo::testing::fields(m)[3]);
            queue.clear();
            return states.size() >= count;
        });
        return states;
    }

    // Members are destroyed in reverse order, so the devices go before the clock and the I/O
    // context they were given. Keep `io` first and `devices` last.
    IoThread io;
    MainQueue queue;
    ManualClock clock;
    std::vector<std::shared_ptr<VideoJet1000Device>> devices;
};

TEST_F(VideoJet1000DeviceTest, BlockIsCreatedOnceAndBlockAccessSendsNothing) {
    TcpPeer peer;
    auto vj = make("127.0.0.1", peer.port());
    EXPECT_EQ(vj->connect(), 0);
    auto block = vj->getStatusBlock();
    ASSERT_TRUE(block);
    EXPECT_EQ(vj->connect(), 0);  // an attempt is under way: nothing more
    EXPECT_EQ(vj->getStatusBlock(), block);
    EXPECT_EQ(DataManager::getInstance()->getDataBlock("VJ1000"), block);
    EXPECT_FALSE(block->isWritable());
    ASSERT_TRUE(block->getData("STATUS"));
    EXPECT_EQ(block->getData("STATUS")->getType(), 1);
    EXPECT_EQ(vj->getAddressMode(), 1);
    EXPECT_EQ(vj->getDeviceCategory(), 4);
    // Indexed by type code 0 to 16: code 1, the type of STATUS, takes 1 byte, code 3 takes 4 and
    // code 14 takes 8. Codes such as 5 or 13 have size 0.
    const int sizes[] = {1, 1, 2, 4, 2, 0, 0, 0, 4, 2, 4, 1, 1, 0, 8, 0, 0};
    for (int code = 0; code < 17; ++code) EXPECT_EQ(vj->getDataTypeSize(code), sizes[code]) << code;

    EXPECT_EQ(vj->readRegisters(nullptr), -1);
    EXPECT_TRUE(vj->getChangedBlocks().empty());
    // Reading succeeds before the connection is up and marks the block as changed, although no
    // byte goes to the unit.
    EXPECT_EQ(vj->readRegisters(block), 0);
    EXPECT_EQ(vj->getChangedBlocks().size(), 1u);
    ASSERT_TRUE(eventually([&] { return vj->isConnected(); }));
    block->setModified();
    EXPECT_EQ(vj->writeRegisters(block), 0);
    EXPECT_FALSE(block->isModified());
    // The device can see the connection as established before the peer has accepted it, so the
    // count is read only after this wait.
    ASSERT_TRUE(peer.waitForConnections(1));
    EXPECT_EQ(peer.connectionCount(), 1u);  // the second connect() started no attempt
    EXPECT_EQ(peer.received(), "");
    vj->clearChangedBlocks();
}

TEST_F(VideoJet1000DeviceTest, StatusIsRequestedEveryFiveSecondsAndRepliesAreLogged) {
    TcpPeer peer;
    // The explicit length keeps the final NUL, which a plain literal would lose, so the logged hex
    // dump must show five bytes.
    peer.reply(kRequest, {std::string("ABC\r\0", 5)});
    auto vj = make("127.0.0.1", peer.port());
    LogCapture log(logDEBUG);
    vj->connect();
    vj->tick();  // the poll period starts
    ASSERT_TRUE(eventually([&] { return vj->isConnected(); }));
    // 4900 ms + 100 ms = 5000 ms since the first tick. The period runs from that tick, not from
    // the moment the connection came up.
    clock.advance(4900ms);
    vj->tick();
    clock.advance(100ms);
    vj->tick();  // five seconds: the first request
    ASSERT_TRUE(peer.waitForReceived(kRequest));
    // The peer having the request does not mean its reply has been handled: that happens later on
    // the I/O thread, so the log line is awaited separately.
    ASSERT_TRUE(eventually([&] { return log.contains("VIDEOJET RECV: "); }));
    // The log writes control bytes escaped.
    EXPECT_TRUE(log.has(logDEBUG, "VIDEOJET RECV: ABC\\r\\x00HEX: [0x41][0x42][0x43][0x0d][0x00]"));
    EXPECT_TRUE(log.has(logINFO, "VIDEOJET 1000 WRITE=>\\x02GA\\x03"));

    // Bytes above 0x7F show as their value 128..255.
    peer.reply(kRequest, {std::string("\xc8\x01\0", 3)});
    clock.advance(5s);
    vj->tick();
    // 0xc8 is 200, but as a signed char it is -56 and would print sign-extended, with leading ff
    // digits.
    ASSERT_TRUE(eventually([&] { return log.contains("HEX: [0xc8][0x01][0x00]"); }));
    EXPECT_EQ(peer.received(), kRequest + kRequest);
    EXPECT_EQ(vj->getStatusBlock()->getData("STATUS")->getValue(), 0.0);  // the reply is only logged

    // A silent unit keeps its connection and is asked again every 5 s.
    peer.reply(kRequest, {});
    for (int i = 0; i < 2; ++i) {
        clock.advance(5s);
        vj->tick();
        // Two requests of 4 bytes came before, so the rounds wait for 12 and then 16 bytes.
        ASSERT_TRUE(peer.waitFor([&] { return peer.received().size() == (3u + i) * kRequest.size(); }));
    }
    EXPECT_TRUE(vj->isConnected());
    EXPECT_EQ(peer.connectionCount(), 1u);
}

TEST_F(VideoJet1000DeviceTest, ReconnectsAfterTheUnitClosesAndPollsAgain) {
    TcpPeer peer;
    peer.reply(kRequest, {std::string("OK\0", 3)});
    auto vj = make("127.0.0.1", peer.port());
    vj->connect();
    vj->tick();
    ASSERT_TRUE(eventually([&] { return vj->isConnected(); }));
    EXPECT_EQ(told(1), std::vector<std::string>{"1"});
    // The peer must have accepted the client first, or dropClients() could find nothing to close.
    ASSERT_TRUE(peer.waitForConnections(1));
    peer.dropClients();
    ASSERT_TRUE(eventually([&] { return !vj->isConnected(); }));
    EXPECT_EQ(told(1), std::vector<std::string>{"0"});
    // The tick sits inside the polled condition because reconnecting is driven by tick(), and one
    // call only starts an attempt whose result comes later.
    ASSERT_TRUE(eventually([&] {
        vj->tick();
        return vj->isConnected();
    }));
    EXPECT_EQ(told(1), std::vector<std::string>{"1"});
    ASSERT_TRUE(peer.waitForConnections(2));
    clock.advance(5s);
    vj->tick();
    ASSERT_TRUE(peer.waitForReceived(kRequest));
}

TEST_F(VideoJet1000DeviceTest, FailedConnectionIsReportedOncePerOutage) {
    struct Case {
        std::string ip;
        int port;
        int16_t connectResult;  // -1: the attempt cannot even start
        std::string error;
    };
    // Nothing listens on this port, so the loopback interface refuses the connection at once
    // instead of letting it time out.
    const int refused = freeLoopbackPort();
    const Case cases[] = {
        {"127.0.0.1", refused, 0, "VIDEOJET 1000:  Connection refused"},
        {"", 9100, -1, "VIDEOJET 1000 Invalid connection parameters:  :9100"},
        {"127.0.0.1", 0, -1, "VIDEOJET 1000 Invalid connection parameters:  127.0.0.1:0"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // The ids 061, 062 and 063 keep the log lines of the three cases apart.
        const std::string id = "06" + std::to_string(++n);
        queue.clear();
        auto vj = make(c.ip, c.port, id);
        LogCapture log(logERROR);
        EXPECT_EQ(vj->connect(), c.connectResult);
        // Each tick may start a new attempt, and waiting for DISCONNECTED first lets the previous
        // one finish. However many attempts fail, the outage must give one log line and one state
        // message.
        for (int i = 0; i < 6; ++i) {
            ASSERT_TRUE(eventually([&] { return vj->getLink().getState() == TcpPeripheral::DISCONNECTED; }));
            vj->tick();
        }
        ASSERT_TRUE(eventually([&] { return vj->getLink().getState() == TcpPeripheral::DISCONNECTED; }));
        EXPECT_FALSE(vj->isConnected());
        EXPECT_EQ(vj->getLastError(), c.error);
        int closed = 0;
        // rfind(text, 0) == 0 tests for a prefix, and each match adds 1, so later text in the log
        // line does not matter.
        for (const auto& m : log.messages()) closed += m.rfind("Connection closed " + id + " - " + c.error, 0) == 0;
        EXPECT_EQ(closed, 1);
        const auto statuses = queue.messages("DEVSTAT");
        ASSERT_EQ(statuses.size(), 1u);
        EXPECT_EQ(vexo::testing::fields(statuses[0])[3], "0");
    }
}

TEST_F(VideoJet1000DeviceTest, ReleasedDeviceLeavesNoThreadNorConnection) {
    TcpPeer peer;
    peer.reply(kRequest, {std::string("OK\0", 3)});
    // Taken once the peer and the fixture's I/O thread exist, so any increase later comes from the
    // device.
    const std::size_t threads = threadCount();
    std::weak_ptr<IDevice> weak;
    {
        auto vj = make("127.0.0.1", peer.port());
        weak = vj;
        auto manager = DeviceManager::getInstance();
        manager->registerDevice("060", vj);
        EXPECT_EQ(manager->connectDevice(vj), 0);
        vj->tick();
        ASSERT_TRUE(eventually([&] { return vj->isConnected(); }));
        clock.advance(5s);
        vj->tick();
        ASSERT_TRUE(peer.waitForReceived(kRequest));
        EXPECT_EQ(threadCount(), threads);  // the device runs on the shared I/O context
        vj->readRegisters(vj->getStatusBlock());
        // A configuration reload: the registry closes and drops every device.
        manager->stopAll(false);
        ASSERT_TRUE(peer.waitFor([&] { return peer.openConnections() == 0; }));
        vj->tick();  // a released device never connects again by itself
        vj->readRegisters(nullptr);
        // Drops the fixture's reference. The local `vj` goes at the end of this scope, after which
        // only leftovers inside the program could keep the device alive.
        devices.clear();
    }
    DataManager::getInstance()->clearDataBlocks();
    // Polled rather than checked once, since a handler finishing on the I/O thread may hold the
    // device a little longer.
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
    EXPECT_EQ(peer.connectionCount(), 1u);
    EXPECT_EQ(threadCount(), threads);
}

TEST_F(VideoJet1000DeviceTest, FactoryEntryReadsTheAddressAndNeedsAnIoContext) {
    DeviceSettings settings;
    settings.add("IP", "127.0.0.1");
    settings.add("PORT", "3100");
    settings.add("SIMULATED", "1");  // not a feature of this unit
    DeviceContext context = DeviceContext::process();
    EXPECT_EQ(VideoJet1000Device::create("060", settings, context), nullptr);
    // The same settings gave nullptr just above; the I/O context is the only thing that changed.
    context.io = &io.context();
    auto device = VideoJet1000Device::create("060", settings, context);
    ASSERT_TRUE(device);
    auto& link = static_cast<VideoJet1000Device&>(*device).getLink();
    EXPECT_EQ(link.getIp(), "127.0.0.1");
    EXPECT_EQ(link.getPort(), 3100);
    EXPECT_FALSE(link.isSimulated());
}

}  // namespace
}  // namespace vexo::test
