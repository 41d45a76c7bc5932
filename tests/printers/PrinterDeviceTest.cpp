// ZebraPrinterDevice and SATOPrinterDevice on the device framework: their blocks, the
// status poll from the tick, the connected flag and the device-status messages, and
// what releasing a device does to its printer connection.
#include <gtest/gtest.h>

#include "core/ConfigManager.h"
#include "core/Log.h"
#include "data/DataBlock.h"
#include "data/DataManager.h"
#include "machines/DeviceManager.h"
#include "machines/DeviceTestSupport.h"
#include "machines/OPCUATestClient.h"
#include "printers/PrinterTestSupport.h"
#include "printers/SATOPrinterDevice.h"
#include "printers/ZebraPrinterDevice.h"
#include "support/LogCapture.h"
#include "support/TcpPeer.h"

namespace vexo::test {
namespace {

using namespace std::chrono_literals;
using vexo::testing::MainQueue;
using vexo::testing::ManualClock;

// Runs the label printer devices against a scripted TcpPeer, or against no listener at all. Each
// test builds its device with make(), calls connect() to create the blocks, and then drives it
// with tick(), which opens the connection and, as the manual clock moves on, sends the status
// requests. Socket work happens on the IoThread, so its effects are awaited with eventually() or
// the peer's own waits. MainQueue gives access to the messages meant for the server. The devices
// stay in a list so that TearDown can disconnect them before the data blocks are cleared.
class PrinterDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetReportingLevel(logERROR);
        ConfigManager::getInstance()->resetToDefaults();
        DataManager::getInstance()->clearDataBlocks();
    }
    void TearDown() override {
        for (auto& d : devices) d->disconnect();
        DataManager::getInstance()->clearDataBlocks();
    }
    template <class D>
    std::shared_ptr<D> make(const std::string& id, uint16_t port, bool simulated = false) {
        ConnectionParams p;
        p.ip = "127.0.0.1";
        p.port = port;
        p.simulated = simulated;
        auto d = std::make_shared<D>(id, p, io.context());
        d->setClock(clock.function());
        TcpPeripheral::Options o;
        // Without a retry pause a tick can connect again at once, so the outage and reconnect
        // tests need not move the clock.
        o.retryPause = 0ms;
        d->getPrinter().setOptions(o);
        devices.push_back(d);
        return d;
    }

    // Members are destroyed from the bottom up, so the list lets go of its devices before the
    // clock and the io context they were given. TearDown disconnects the devices but leaves them
    // in the list, which makes this order matter.
    IoThread io;
    MainQueue queue;
    ManualClock clock;
    std::vector<std::shared_ptr<LabelPrinterDevice>> devices;
};

TEST_F(PrinterDeviceTest, BlocksAreCreatedOnceWithTheirItems) {
    struct Case {
        std::shared_ptr<LabelPrinterDevice> device;
        const char* read;
        const char* write;
    };
    const Case cases[] = {{make<ZebraPrinterDevice>("104", 0), "ZEBRA.READ", "ZEBRA.WRITE"},
                          {make<SATOPrinterDevice>("105", 0), "SATO.READ", "SATO.WRITE"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.read);
        EXPECT_EQ(c.device->connect(), 0);  // invalid port: still 0
        auto read = c.device->getReadBlock();
        EXPECT_EQ(c.device->connect(), 0);
        // A second connect() has to keep the block object itself, not build an equal one, since
        // others may already hold the first through DataManager.
        EXPECT_EQ(c.device->getReadBlock(), read);
        auto memory = DataManager::getInstance();
        ASSERT_EQ(memory->getDataBlock(c.read), read);
        auto write = memory->getDataBlock(c.write);
        ASSERT_EQ(write, c.device->getWriteBlock());
        EXPECT_FALSE(read->isWritable());
        EXPECT_TRUE(write->isWritable());
        ASSERT_TRUE(read->getData("STATUS"));
        EXPECT_EQ(read->getData("STATUS")->getType(), 1);
        ASSERT_TRUE(write->getData("SEND"));
        EXPECT_EQ(write->getData("SEND")->getType(), 11);
        EXPECT_EQ(c.device->getAddressMode(), 1);
        EXPECT_EQ(c.device->getDeviceCategory(), 4);
    }
}

TEST_F(PrinterDeviceTest, DataTypeSizes) {
    auto zebra = make<ZebraPrinterDevice>("104", 0);
    const int sizes[] = {1, 1, 2, 4, 2, 0, 0, 0, 4, 2, 4, 1, 1, 0, 8, 0, 0};
    // The code is the index into the table: code 3 gives 4 bytes, code 14 gives 8 and code 5 gives
    // 0.
    for (int code = 0; code < 17; ++code) EXPECT_EQ(zebra->getDataTypeSize(code), sizes[code]) << code;
}

TEST_F(PrinterDeviceTest, ReadAndWriteTouchOnlyTheFlags) {
    TcpPeer peer;
    auto zebra = make<ZebraPrinterDevice>("104", peer.port());
    zebra->connect();
    // A null block is refused and leaves the changed list empty, whereas a successful read puts
    // its block there even though no printer is connected yet.
    EXPECT_EQ(zebra->readRegisters(nullptr), -1);
    EXPECT_TRUE(zebra->getChangedBlocks().empty());
    EXPECT_EQ(zebra->readRegisters(zebra->getReadBlock()), 0);
    EXPECT_EQ(zebra->getChangedBlocks().size(), 1u);
    auto write = zebra->getWriteBlock();
    write->getData("SEND")->setString("^XA^FDnot sent^XZ");
    write->setModified();
    EXPECT_EQ(zebra->writeRegisters(write), 0);
    EXPECT_FALSE(write->isModified());
    zebra->tick();
    ASSERT_TRUE(eventually([&] { return zebra->isConnected(); }));
    write->setModified();
    EXPECT_EQ(zebra->writeRegisters(write), 0);
    EXPECT_FALSE(write->isModified());
    // TCP keeps the order of the bytes, so a label sent by either write would arrive ahead of END.
    // Receiving exactly END shows that both writes, before and after connecting, sent nothing.
    zebra->getPrinter().sendLabel("END");
    ASSERT_TRUE(peer.waitForReceived("END"));
    EXPECT_EQ(peer.received(), "END");
    zebra->clearChangedBlocks();
}

TEST_F(PrinterDeviceTest, StatusIsPolledOnceASecondOnlyWhileConnected) {
    TcpPeer peer;
    peer.reply("~HS", {zebraReply(0x80, 4)});
    auto zebra = make<ZebraPrinterDevice>("104", peer.port());
    zebra->connect();
    zebra->tick();  // connects; the poll period starts
    ASSERT_TRUE(eventually([&] { return zebra->isConnected(); }));
    clock.advance(999ms);
    zebra->tick();
    clock.advance(1ms);
    zebra->tick();  // one second: the first request
    ASSERT_TRUE(eventually([&] { return zebra->getPrinter().getBufferQuantity() == 4; }));
    clock.advance(500ms);
    zebra->tick();
    // The "|" marks 1.5 s in the byte stream. "~HS|" shows one request up to then, so neither the
    // tick at 999 ms nor the one at 1500 ms sent any, and "|~HS" can only be met by the request at
    // 2 s.
    zebra->getPrinter().sendLabel("|");
    ASSERT_TRUE(peer.waitForReceived("|"));
    EXPECT_EQ(peer.received(), "~HS|");
    clock.advance(500ms);
    zebra->tick();
    ASSERT_TRUE(peer.waitForReceived("|~HS"));
}

TEST_F(PrinterDeviceTest, SimulatedPrinterIsConnectedAndNeverPolled) {
    TcpPeer peer;
    // The port belongs to a listening peer, so a connection attempt would succeed and be counted;
    // the zero after ten seconds of ticks shows that none was made.
    auto sato = make<SATOPrinterDevice>("105", peer.port(), true);
    sato->connect();
    sato->tick();
    EXPECT_TRUE(sato->isConnected());
    for (int i = 0; i < 5; ++i) {
        clock.advance(2s);
        sato->tick();
    }
    EXPECT_EQ(peer.connectionCount(), 0u);
}

TEST_F(PrinterDeviceTest, UnreachablePrinterIsReportedOncePerOutage) {
    auto zebra = make<ZebraPrinterDevice>("104", freeLoopbackPort());
    zebra->setAlias("P104");
    zebra->connect();
    LogCapture log(logERROR);
    // Six ticks give the device repeated chances to fail, but the outage may be reported only at
    // its start: one log line, one DEVSTAT and one DEBUG message in all.
    for (int i = 0; i < 6; ++i) {
        zebra->tick();
        ASSERT_TRUE(eventually([&] { return zebra->getPrinter().getState() == TcpPeripheral::DISCONNECTED; }));
    }
    EXPECT_FALSE(zebra->isConnected());
    int closed = 0;
    // rfind() with position 0 matches only at the beginning of the line, so the comparison adds 1
    // for each line that starts with this text.
    for (const auto& m : log.messages()) closed += m.rfind("Connection closed 104", 0) == 0;
    EXPECT_EQ(closed, 1);
    const auto statuses = queue.messages("DEVSTAT");
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_NE(statuses[0].find(";104;"), std::string::npos);
    EXPECT_EQ(queue.messages("DEBUG").size(), 1u);
    EXPECT_EQ(zebra->getLastError().rfind("ZEBRA:  ", 0), 0u) << zebra->getLastError();
}

TEST_F(PrinterDeviceTest, ConnectionStateIsMirroredAndReportedOnEachChange) {
    TcpPeer peer;
    auto zebra = make<ZebraPrinterDevice>("104", peer.port());
    // The states the server is told from now on, once it has been told `count` of
    // them (the queue is emptied as the server link does, so equal messages are
    // not merged while waiting).
    auto told = [&](std::size_t count) {
        std::vector<std::string> states;
        // The result of eventually() is not used: when time runs out, the states gathered so far
        // are returned and the caller's comparison shows what is missing. States beyond `count`
        // found in the same pass are kept, so an extra report fails the comparison too.
        eventually([&] {
            for (const auto& m : queue.messages("DEVSTAT")) states.push_back(vexo::testing::fields(m)[3]);
            queue.clear();
            return states.size() >= count;
        });
        return states;
    };
    zebra->connect();
    zebra->tick();
    ASSERT_TRUE(eventually([&] { return zebra->isConnected(); }));
    EXPECT_EQ(told(1), std::vector<std::string>{"1"});
    // The device can see itself connected before the peer has accepted, and dropClients() would
    // then find no client to drop.
    ASSERT_TRUE(peer.waitForConnections(1));
    peer.dropClients();
    ASSERT_TRUE(eventually([&] { return !zebra->isConnected(); }));
    EXPECT_EQ(told(1), std::vector<std::string>{"0"});
    zebra->tick();
    ASSERT_TRUE(eventually([&] { return zebra->isConnected(); }));
    EXPECT_EQ(told(1), std::vector<std::string>{"1"});
}

TEST_F(PrinterDeviceTest, FactoryEntryReadsTheKeysAndUsesTheContext) {
    struct Case {
        const char* type;
        DeviceSettings settings;
        std::string ip;
        int port;
        bool simulated;
    };
    auto settings = [](std::vector<std::pair<std::string, std::string>> keys) {
        DeviceSettings s;
        for (auto& [k, v] : keys) s.add(k, v);
        return s;
    };
    // The last case covers missing and unusable keys: no IP gives an empty string, a PORT that is
    // not a number gives 0, and "yes" does not switch the simulation on as "1" does. Nothing is
    // connected here, so the addresses need not exist.
    const Case cases[] = {
        {"zebra", settings({{"IP", "127.0.0.1"}, {"PORT", "9100"}}), "127.0.0.1", 9100, false},
        {"sato", settings({{"IP", "10.0.0.5"}, {"PORT", "1024"}, {"SIMULATED", "1"}}), "10.0.0.5", 1024, true},
        {"zebra", settings({{"PORT", "x"}, {"SIMULATED", "yes"}}), "", 0, false},
    };
    DeviceContext context = DeviceContext::process();
    context.io = &io.context();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        auto device = std::string(c.type) == "zebra" ? ZebraPrinterDevice::create("104", c.settings, context)
                                                     : SATOPrinterDevice::create("105", c.settings, context);
        auto& printer = static_cast<LabelPrinterDevice&>(*device).getPrinter();
        EXPECT_EQ(printer.getIp(), c.ip);
        EXPECT_EQ(printer.getPort(), c.port);
        EXPECT_EQ(printer.isSimulated(), c.simulated);
        EXPECT_EQ(printer.getLabel(), std::string(c.type) == "zebra" ? "ZEBRA" : "SATO");
    }
    context.io = nullptr;
    // Without an io context the factory returns null instead of a device that could not connect,
    // so callers have to check the result.
    EXPECT_EQ(ZebraPrinterDevice::create("104", settings({}), context), nullptr);
}

TEST_F(PrinterDeviceTest, ReleasedDeviceEndsItsConnectionAndIsFreed) {
    TcpPeer peer;
    std::weak_ptr<IDevice> weak;
    {
        auto zebra = make<ZebraPrinterDevice>("104", peer.port());
        weak = zebra;
        auto manager = DeviceManager::getInstance();
        manager->registerDevice("104", zebra);
        manager->connectDevice(zebra);
        zebra->tick();
        ASSERT_TRUE(peer.waitFor([&] { return peer.openConnections() == 1; }));
        zebra->readRegisters(zebra->getReadBlock());
        // A configuration reload: the registry closes and drops every device.
        manager->stopAll(false);
        ASSERT_TRUE(peer.waitFor([&] { return peer.openConnections() == 0; }));
        zebra->tick();  // a released device never connects again by itself
        zebra->readRegisters(nullptr);
        // The fixture's list is an owner too and has to let go before the weak pointer can expire;
        // the local pointer follows at the end of the scope.
        devices.clear();
    }
    DataManager::getInstance()->clearDataBlocks();
    // Work still pending on the io thread may hold the device a little longer, so its end is
    // awaited rather than expected at once.
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
    // Counted after the device is gone, when no late attempt can follow: the tick after stopAll()
    // opened no second connection.
    EXPECT_EQ(peer.connectionCount(), 1u);
}

}  // namespace
}  // namespace vexo::test
