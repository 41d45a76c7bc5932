// The Modbus device against a real libmodbus server on loopback (TCP) and through a
// pseudo-terminal pair (RTU).
#include "machines/ModBusDevice.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <modbus.h>
#include <stdlib.h>
#include <unistd.h>

#include <barrier>
#include <thread>

#include "DeviceTestSupport.h"
#include "ModbusTestServer.h"
#include "core/ConfigManager.h"
#include "core/SerialPort.h"
#include "data/DataBlock.h"
#include "data/DataClock.h"
#include "data/DataManager.h"
#include "machines/DeviceManager.h"
#include "support/LogCapture.h"

using namespace vexo;
using namespace vexo::testing;
using namespace std::chrono_literals;

// --- pure layout rules ------------------------------------------------------------

TEST(ModbusTransport, AddressChoosesTcpOrRtuWithDefaults) {
    // The first three members are the settings, the rest the expected transport. COM names count
    // from 1 and device paths from 0, so COM4 is comDevicePath(3). A port of 0 becomes 502 for TCP
    // or 115200 baud for a serial line, and a slot of 0 or below becomes unit 1. "my-COM1" shows
    // that COM inside a name does not make it serial.
    struct Case {
        std::string ip;
        int port, slot;
        bool rtu;
        std::string address;
        int portOrBaud, unit;
    } cases[] = {
        {"COM4", 9600, 0, true, comDevicePath(3), 9600, 1},
        {"/dev/ttyUSB0", 0, 7, true, "/dev/ttyUSB0", 115200, 7},
        {"10.0.0.5", 0, 0, false, "10.0.0.5", 502, 1},
        {"my-COM1", 0, -3, false, "my-COM1", 502, 1},
        {"plc.local", 1502, 2, false, "plc.local", 1502, 2},
    };
    for (const auto& c : cases) {
        ModbusParams p;
        p.ip = c.ip;
        p.port = c.port;
        p.slot = c.slot;
        auto t = ModBusDevice::chooseTransport(p);
        EXPECT_EQ(t.rtu, c.rtu) << c.ip;
        EXPECT_EQ(t.address, c.address) << c.ip;
        EXPECT_EQ(t.portOrBaud, c.portOrBaud) << c.ip;
        EXPECT_EQ(t.unitId, c.unit) << c.ip;
    }
}

TEST(ModbusImages, RegistersToImagesAndBack) {
    // The fifth argument below is the number of registers and the sixth the index where the item
    // starts. Registers 1 and 2 form a DWORD with the high word first: 1 * 65536 + 4464 = 70000,
    // while the image holds its lowest byte first.
    const uint16_t regs[] = {0x1234, 1, 4464, 0x0201, 0xFFFE};
    using V = std::vector<uint8_t>;
    EXPECT_EQ(ModBusDevice::imageFromRegisters(WORD, 1, 1, regs, 5, 0), (V{0x34, 0x12}));
    EXPECT_EQ(ModBusDevice::imageFromRegisters(DWORD, 1, 1, regs, 5, 1), (V{0x70, 0x11, 0x01, 0x00}));  // 70000
    EXPECT_EQ(ModBusDevice::imageFromRegisters(BOOL, 1, 1, regs, 5, 3), (V{0x01}));  // low byte only
    EXPECT_EQ(ModBusDevice::imageFromRegisters(INT32, 1, 1, regs, 5, 0), V{});
    // The second argument sets the byte order of an ARRAY: with 1 the low byte of a register comes
    // first, so 0x0201 gives 01 02; with 0, in the next line, it gives 02 01.
    EXPECT_EQ(ModBusDevice::imageFromRegisters(ARRAY, 1, 2, regs, 5, 3), (V{0x01, 0x02, 0xFE, 0xFF}));
    EXPECT_EQ(ModBusDevice::imageFromRegisters(ARRAY, 0, 2, regs, 5, 3), (V{0x02, 0x01, 0xFF, 0xFE}));
    EXPECT_EQ(ModBusDevice::imageFromRegisters(DWORD, 1, 1, regs, 5, 4), V{}) << "runs past the block";

    using R = std::vector<uint16_t>;
    // The way back restores the high word first: bytes 01 00 become register 1, and 70 11 become
    // 0x1170, which is 4464.
    EXPECT_EQ(ModBusDevice::registersFromImage(DWORD, {0x70, 0x11, 0x01, 0x00}), (R{1, 4464}));
    EXPECT_EQ(ModBusDevice::registersFromImage(BOOL, {1}), R{1});
    EXPECT_EQ(ModBusDevice::registersFromImage(INT, {0xFE, 0xFF}), R{65534});
    EXPECT_EQ(ModBusDevice::registersFromImage(DWORD, {}), (R{0, 0})) << "never read: zeros";
    // A STRING yields no registers at all, so a write leaves it out instead of sending zeros for
    // it.
    EXPECT_EQ(ModBusDevice::registersFromImage(STRING, {'a'}), R{});
    EXPECT_EQ(ModBusDevice::itemSpan(WORD, 3), 3);
    EXPECT_EQ(ModBusDevice::itemSpan(DWORD, 1), 2);
    // A STRING takes two registers more than its count, here 10 + 2. The span of 0 for INT32 means
    // that the next item starts at the same register.
    EXPECT_EQ(ModBusDevice::itemSpan(STRING, 10), 12);
    EXPECT_EQ(ModBusDevice::itemSpan(INT32, 1), 0);
}

// --- against a real TCP server ------------------------------------------------------

namespace {

// Runs one device, 060, against a Modbus server inside the test process. The device is not
// connected yet when a test begins; the first poll does that. Blocks go into the global
// DataManager, so they are cleared on both sides of a test.
class ModbusTcpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ConfigManager::getInstance()->resetToDefaults();
        DataManager::getInstance()->clearDataBlocks();
        // The port is kept so that a test can stop the server and start it again where the device
        // expects it.
        port = server.start();
        ModbusParams p;
        p.ip = "127.0.0.1";
        p.port = port;
        device = std::make_shared<ModBusDevice>("060", p);
    }
    void TearDown() override {
        // A failed ASSERT can leave a test while the device thread still polls, so the thread is
        // stopped here, before the blocks are cleared and the server goes away.
        DeviceManager::getInstance()->stopAll(false);
        device->clearChangedBlocks();
        DataManager::getInstance()->clearDataBlocks();
    }
    // The db text is the first register of the block, so "100" places the first item at register
    // 100 and the others behind it. The count applies to all items of the call; tests that need
    // mixed counts add further items themselves.
    std::shared_ptr<DataBlock> makeBlock(const std::string& id, const std::string& db,
                                         const std::vector<std::pair<std::string, int>>& items, int count = 1) {
        auto b = std::make_shared<DataBlock>(id, db, id, 0, device);
        for (const auto& [name, type] : items) b->addData(name, type, 1, count, false, "", 1000, 1, "");
        DataManager::getInstance()->addDataBlock(b);
        return b;
    }

    MainQueue q;
    ModbusTestServer server;
    int port = 0;
    std::shared_ptr<ModBusDevice> device;
};

}  // namespace

TEST_F(ModbusTcpTest, ReadsRegistersIntoItemsAndRecordsTheBlock) {
    auto b = makeBlock("B1", "100", {{"W", WORD}, {"D", DWORD}, {"F", BOOL}, {"N", INT32}, {"I", INT}});
    // W takes register 100, D 101 and 102, F 103 and I 104; N takes none, which makes five.
    ASSERT_EQ(b->getSize(), 5);
    server.setRegister(100, 0x1234);
    server.setRegister(101, 1);
    server.setRegister(102, 4464);
    server.setRegister(103, 0x0201);
    server.setRegister(104, 65534);

    // One poll both opens the connection and reads, so no separate connect() is needed.
    device->pollOnce({b});
    EXPECT_TRUE(device->isConnected());
    EXPECT_EQ(b->getData("W")->getWord(), 0x1234);
    EXPECT_EQ(b->getData("D")->getDWord(), 70000u);
    EXPECT_EQ(b->getData("F")->getRaw(), std::vector<uint8_t>{0x01});
    EXPECT_TRUE(b->getData("N")->getRaw().empty()) << "INT32 takes no register";
    EXPECT_EQ(b->getData("I")->getInt(), -2) << "the item after INT32 starts at the same register";
    EXPECT_TRUE(b->isModified());
    EXPECT_EQ(device->getChangedBlocks().size(), 1u);
    EXPECT_EQ(q.deviceStates("060"), std::vector<std::string>{"1"});

    // Same values again: recorded for publishing, not modified.
    b->clearModified();
    device->clearChangedBlocks();
    device->pollOnce({b});
    EXPECT_FALSE(b->isModified());
    EXPECT_EQ(device->getChangedBlocks().size(), 1u);
}

// A writable block holds values on their way to the machine: a poll in publish mode 0
// leaves them alone (the write sends them, not the machine's old ones); in mode 1 the
// block is read back like any other. A block with another write flag is never read.
TEST_F(ModbusTcpTest, WritableBlockIsReadBackOnlyInModeOne) {
    auto w = makeBlock("W1", "20", {{"X", WORD}});
    w->setWritable(1);
    auto other = makeBlock("W2", "21", {{"X", WORD}});
    other->setWritable(2);
    server.setRegister(20, 9);
    server.setRegister(21, 9);
    w->getData("X")->setWord(5);
    device->pollOnce({w, other});
    ASSERT_TRUE(device->isConnected());
    EXPECT_EQ(w->getData("X")->getWord(), 5);
    // Opening the connection sends no Modbus request, so a count of 0 proves that neither block
    // was asked for.
    EXPECT_EQ(server.requests(), 0);
    EXPECT_EQ(device->writeRegisters(w), 0);
    EXPECT_EQ(server.getRegister(20), 5);

    // The mode is a global setting, so the test puts it back to 0 at its end.
    ConfigManager::getInstance()->setMode(1);
    server.setRegister(20, 7);
    device->pollOnce({w, other});
    EXPECT_EQ(w->getData("X")->getWord(), 7);
    EXPECT_TRUE(other->getData("X")->getRaw().empty());
    ConfigManager::getInstance()->setMode(0);
}

TEST_F(ModbusTcpTest, ItemsWithACountAboveOneDoNotOverlap) {
    auto b = makeBlock("B1", "10", {{"A", WORD}}, 3);
    b->addData("Z", WORD, 1, 1, false, "", 1000, 1, "");
    // A covers registers 10 to 12, so Z has to come from 13; getWord() on A gives the first of its
    // three values.
    ASSERT_EQ(b->getSize(), 4);
    for (int r = 10; r < 14; ++r) server.setRegister(r, uint16_t(r));
    device->pollOnce({b});
    EXPECT_EQ(b->getData("A")->getWord(), 10);
    EXPECT_EQ(b->getData("Z")->getWord(), 13);
}

TEST_F(ModbusTcpTest, WritesBlocksBackAsTheReadLaysThemOut) {
    auto b = makeBlock("W1", "200", {{"F", BOOL}, {"I", INT}, {"D", DWORD}, {"E", DWORD}});
    b->setWritable(1);
    device->pollOnce({b});  // connects
    b->getData("F")->setBool(true, 0);
    b->getData("I")->setInt(-2);
    b->getData("D")->setDWord(70000);
    b->getData("E")->setRaw({});  // never read: written as zeros
    // E covers registers 204 and 205. They start at 99 so that the zeros written for an empty item
    // can be told from registers that were left alone.
    server.setRegister(204, 99);
    server.setRegister(205, 99);
    b->setModified();
    EXPECT_EQ(device->writeRegisters(b), 0);
    EXPECT_EQ(server.getRegister(200), 1);
    EXPECT_EQ(server.getRegister(201), 65534);
    EXPECT_EQ(server.getRegister(202), 1);
    EXPECT_EQ(server.getRegister(203), 4464);
    EXPECT_EQ(server.getRegister(204), 0);
    EXPECT_EQ(server.getRegister(205), 0);
    EXPECT_FALSE(b->isModified());

    // A STRING in the middle is not written: its registers stay as they are.
    auto s = makeBlock("W2", "300", {{"A", WORD}});
    s->addData("S", STRING, 1, 2, false, "", 1000, 1, "");
    s->addData("Z", WORD, 1, 1, false, "", 1000, 1, "");
    // A lies at 300, S at 301 to 304 and Z at 305. The 7 set everywhere beforehand shows which
    // registers the write touched.
    ASSERT_EQ(s->getSize(), 1 + 4 + 1);
    for (int r = 300; r < 306; ++r) server.setRegister(r, 7);
    s->getData("A")->setWord(1);
    s->getData("Z")->setWord(2);
    EXPECT_EQ(device->writeRegisters(s), 0);
    EXPECT_EQ(server.getRegister(300), 1);
    EXPECT_EQ(server.getRegister(301), 7);
    EXPECT_EQ(server.getRegister(304), 7);
    EXPECT_EQ(server.getRegister(305), 2);
}

TEST_F(ModbusTcpTest, DeadServerIsReportedOnceAndTheDeviceReconnectsByItself) {
    vexo::test::LogCapture log;
    auto b = makeBlock("B1", "0", {{"W", WORD}});
    server.setRegister(0, 5);
    device->pollOnce({b});
    ASSERT_TRUE(device->isConnected());

    server.stop();
    device->pollOnce({b});  // the read fails: disconnected, reported
    EXPECT_FALSE(device->isConnected());
    // rfind with position 0 tests for a prefix: the end of the text depends on how the dead
    // connection shows itself.
    EXPECT_EQ(device->getLastError().rfind("MODBUS readRegisters error: ", 0), 0u) << device->getLastError();
    EXPECT_EQ(q.deviceStates("060"), (std::vector<std::string>{"1", "0"}));
    EXPECT_EQ(b->getData("W")->getWord(), 5) << "values keep their last value";
    EXPECT_EQ(q.messages("DEBUG").size(), 1u);

    q.clear();
    log.clear();
    // Each of these polls tries to connect again, and all fail alike. The outage is reported once
    // more because q.clear() removed the waiting message, and after that the new one waits.
    for (int i = 0; i < 5; ++i) device->pollOnce({b});  // connection refused, five times
    const std::string expected =
        "MODBUS connection failed to  127.0.0.1:" + std::to_string(port) + " Error: Connection refused";
    EXPECT_EQ(device->getLastError(), expected);
    int closedLines = 0;
    for (const auto& m : log.messages())
        if (m.rfind("Connection closed 060", 0) == 0) ++closedLines;
    EXPECT_EQ(closedLines, 1) << "one report per outage, not one per pass";
    EXPECT_EQ(q.deviceStates("060"), std::vector<std::string>{"0"});
    EXPECT_TRUE(q.messages("DEBUG").empty()) << "debug messages stay within their 6 s window";

    server.setRegister(0, 6);
    server.start(port);
    // A single poll reconnects, clears the error and reads the new value; nobody has to call
    // connect().
    device->pollOnce({b});
    EXPECT_TRUE(device->isConnected());
    EXPECT_EQ(device->getLastError(), "");
    EXPECT_EQ(b->getData("W")->getWord(), 6);
    EXPECT_EQ(q.deviceStates("060"), (std::vector<std::string>{"0", "1"}));
}

// A block the server refuses (here beyond its 1000 registers) or that is too long for
// one request is a settings fault, not a dead link: the device stays connected, reads
// its other blocks, and reports the fault once instead of going down and up on every
// pass.
TEST_F(ModbusTcpTest, RefusedBlockKeepsTheConnectionAndTheOtherBlocks) {
    vexo::test::LogCapture log;
    auto before = makeBlock("G1", "0", {{"W", WORD}});
    auto refused = makeBlock("R1", "5000", {{"W", WORD}});
    // The array needs 126 registers, one more than the 125 a Modbus read request may ask for, so
    // libmodbus turns it down before anything is sent.
    auto tooLong = makeBlock("R2", "0", {{"A", ARRAY}}, 126);
    auto after = makeBlock("G2", "1", {{"W", WORD}});
    server.setRegister(0, 11);
    server.setRegister(1, 12);
    for (int pass = 0; pass < 5; ++pass) device->pollOnce({before, refused, tooLong, after});
    EXPECT_TRUE(device->isConnected());
    EXPECT_EQ(before->getData("W")->getWord(), 11);
    EXPECT_EQ(after->getData("W")->getWord(), 12);
    EXPECT_EQ(q.deviceStates("060"), std::vector<std::string>{"1"});
    // The too long block comes after the refused one in each pass, so its error is the last one
    // set; the good read of the block after it does not clear the text.
    EXPECT_EQ(device->getLastError(), "MODBUS readRegisters error: Too many data");
    int illegal = 0, tooMany = 0, closed = 0;
    for (const auto& m : log.messages()) {
        if (m == "MODBUS readRegisters error: Illegal data address") ++illegal;
        if (m == "MODBUS readRegisters error: Too many data") ++tooMany;
        if (m.rfind("Connection closed", 0) == 0) ++closed;
    }
    EXPECT_EQ(illegal, 1);
    EXPECT_EQ(tooMany, 1);
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(q.messages("DEBUG").size(), 1u) << "the connection's own; the 6 s window holds the rest";
}

// A write the server refuses: the connection stays, the block stays modified, and the
// write pass (every 10 ms) does not send the same refused values again and again.
TEST_F(ModbusTcpTest, RefusedWriteKeepsTheConnectionAndIsNotHammered) {
    vexo::test::LogCapture log;
    ManualClock clock;
    device->setClock(clock.function());
    auto w = makeBlock("W1", "5000", {{"X", WORD}});
    w->setWritable(1);
    device->pollOnce({});  // connects
    ASSERT_TRUE(device->isConnected());
    w->getData("X")->setWord(1);
    w->setModified();
    // The manual clock stands still during these ten calls, so the waiting time before a resend
    // cannot run out. All ten return 1, but the server sees the first one alone.
    for (int pass = 0; pass < 10; ++pass) EXPECT_EQ(device->writeRegisters(w), 1);
    EXPECT_EQ(server.writeRequests(), 1);
    EXPECT_TRUE(device->isConnected());
    EXPECT_TRUE(w->isModified());

    w->getData("X")->setWord(2);  // new values are offered at once
    EXPECT_EQ(device->writeRegisters(w), 1);
    EXPECT_EQ(server.writeRequests(), 2);
    // Five seconds are enough for the unchanged value 2 to be offered again, which makes the third
    // request.
    clock.advance(std::chrono::seconds(5));  // and the same values again after a while
    EXPECT_EQ(device->writeRegisters(w), 1);
    EXPECT_EQ(server.writeRequests(), 3);

    EXPECT_EQ(q.deviceStates("060"), std::vector<std::string>{"1"});
    int refusals = 0, closed = 0;
    for (const auto& m : log.messages()) {
        if (m == "MODBUS writeRegisters error: Illegal data address") ++refusals;
        if (m.rfind("Connection closed", 0) == 0) ++closed;
    }
    // The server refused three requests, yet the log holds one line: the same fault is not
    // reported again.
    EXPECT_EQ(refusals, 1);
    EXPECT_EQ(closed, 0);
}

TEST_F(ModbusTcpTest, WriteWithoutConnectionFailsAndKeepsTheBlockModified) {
    auto b = makeBlock("W1", "0", {{"W", WORD}});
    b->setWritable(1);
    b->getData("W")->setWord(3);
    b->setModified();
    // A write does not open the connection by itself. It returns 1 and leaves the block marked as
    // modified, so the value is not lost and a later write can send it.
    EXPECT_EQ(device->writeRegisters(b), 1);
    EXPECT_TRUE(b->isModified());
    EXPECT_EQ(device->writeRegisters(nullptr), 1);
}

TEST_F(ModbusTcpTest, DeviceThreadPollsUntilStopAllAndWritesRunBesideIt) {
    auto b = makeBlock("B1", "0", {{"W", WORD}, {"D", DWORD}});
    auto w = makeBlock("W1", "50", {{"X", WORD}});
    w->setWritable(1);
    auto dm = DeviceManager::getInstance();
    dm->registerDevice("060", device);
    dm->startAll();
    EXPECT_TRUE(dm->hasRunningThread("060"));
    server.setRegister(0, 77);
    // The thread connects and polls in its own time, so the test looks each millisecond and gives
    // up after about 5 s instead of relying on a fixed delay.
    for (int i = 0; i < 5000 && b->getData("W")->getWord() != 77; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(b->getData("W")->getWord(), 77);
    // Writes from another thread share the one context with the polling thread.
    for (uint16_t v = 1; v <= 50; ++v) {
        // W1 is writable and the mode is 0, so the polling thread does not read the old register
        // over the value set here.
        w->getData("X")->setWord(v);
        ASSERT_EQ(device->writeRegisters(w), 0);
        ASSERT_EQ(server.getRegister(50), v);
    }
    dm->stopAll(false);  // the loop pauses 100 ms: the stop wakes it
    EXPECT_FALSE(dm->hasRunningThread("060"));
    EXPECT_FALSE(device->isConnected());
}

// Two writers of one block at once (the expression thread's write pass and a write
// from the server): whatever the interleaving, the machine ends with the value the
// block holds, never with the older values of the writer that read the items first.
TEST_F(ModbusTcpTest, ConcurrentWritersLeaveTheMachineWithTheBlocksValue) {
    auto w = makeBlock("W1", "20", {{"X", WORD}});
    w->setWritable(1);
    device->pollOnce({w});
    ASSERT_TRUE(device->isConnected());
    // Three parties meet at the barriers: two writers and this thread. start lets both writers go
    // together, and done holds the comparison back until both writes have returned.
    std::barrier start(3), done(3);
    std::atomic<bool> run{true};
    auto writer = [&](uint16_t parity) {
        for (uint16_t round = 0;; ++round) {
            start.arrive_and_wait();
            if (!run) return;
            // One writer uses even and the other odd numbers, in round 3 for instance 6 and 7, so
            // the two values of a round differ and a stale one is noticed.
            w->getData("X")->setWord(uint16_t(2 * round + parity));
            device->writeRegisters(w);
            done.arrive_and_wait();
        }
    };
    std::thread a(writer, 0), b(writer, 1);
    int mismatches = 0;
    for (int round = 0; round < 2000; ++round) {
        start.arrive_and_wait();
        done.arrive_and_wait();
        // Either writer may win, so the check is not for a certain value but for the register and
        // the item being equal.
        if (server.getRegister(20) != w->getData("X")->getWord()) ++mismatches;
    }
    run = false;
    // run has to be false before this last meeting. The writers then leave without going to done,
    // so this thread must not wait there either.
    start.arrive_and_wait();
    a.join();
    b.join();
    EXPECT_EQ(mismatches, 0);
}

// A server that answers, but slowly: a stop requested while one block is being read
// ends the loop after that block, not after every block of the pass.
TEST_F(ModbusTcpTest, StopEndsThePassBetweenTwoBlocks) {
    for (const char* id : {"S1", "S2", "S3", "S4"}) makeBlock(id, "0", {{"W", WORD}});
    auto dm = DeviceManager::getInstance();
    dm->registerDevice("060", device);
    // S1 has to be answered so that the pass is under way; the thread then hangs in the read of S2
    // until release().
    server.holdAfter(1);  // S1 is answered, S2 waits
    dm->startAll();
    for (int i = 0; i < 5000 && !server.held(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(server.held());
    // stopAll() waits for the device thread, which itself waits for the held answer. Called on
    // this thread, it would keep release() from being reached.
    std::thread stopper([&] { dm->stopAll(false); });
    // The answer may be released once the stop has been requested, not before; otherwise the loop
    // could go on to S3 and the test would fail by chance.
    for (int i = 0; i < 5000 && !dm->isStopping(); ++i) std::this_thread::sleep_for(1ms);
    server.release();
    stopper.join();
    EXPECT_FALSE(dm->hasRunningThread("060"));
    EXPECT_LE(server.requests(), 2) << "S3 and S4 are not asked once the stop is requested";
}

// A read of one named block (an expression's or the server's request) reads that block
// once and returns; it never becomes a second polling loop on the caller's thread.
TEST_F(ModbusTcpTest, ReadOfOneBlockReadsItOnceAndReturns) {
    auto b = makeBlock("B1", "7", {{"W", WORD}});
    // The second block is there to show that reading B1 does not bring in the device's other
    // blocks: the request count below stays at 1.
    makeBlock("B2", "8", {{"W", WORD}});
    server.setRegister(7, 41);
    // The device has not been polled before, so this call also has to open the connection.
    EXPECT_EQ(DataManager::getInstance()->readBlock("B1"), 0);
    EXPECT_EQ(b->getData("W")->getWord(), 41);
    EXPECT_EQ(server.requests(), 1);
}

TEST_F(ModbusTcpTest, DeviceWithoutBlocksEndsItsThreadAtOnce) {
    vexo::test::LogCapture log;
    // A call without a block would poll the device's own blocks; as none are registered, it
    // returns 0 instead of looping.
    EXPECT_EQ(device->readRegisters(nullptr), 0);
    EXPECT_TRUE(log.has(logINFO, "MODBUS not used because we don't have any datablock 060"));
}

// --- RTU through a pseudo-terminal pair ---------------------------------------------

TEST(ModbusRtu, ReadsAndWritesThroughASerialLine) {
    ConfigManager::getInstance()->resetToDefaults();
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // ptsname() returns a buffer that its next call overwrites, so the path is copied into a
    // string.
    const std::string slavePath = ptsname(master);
    setComDevicePath(8, slavePath);  // COM9

    // The RTU server answers unit 3 on the master side.
    modbus_t* srv = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
    modbus_set_slave(srv, 3);
    modbus_set_socket(srv, master);
    // The third argument is the number of holding registers; the kinds this test does not use get
    // 0.
    modbus_mapping_t* map = modbus_mapping_new(0, 0, 100, 0);
    map->tab_registers[10] = 0x00AB;
    map->tab_registers[11] = 2;
    std::atomic<bool> run{true};
    std::thread server([&] {
        uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
        while (run) {
            modbus_set_response_timeout(srv, 0, 50000);
            // select() changes the set and may change the time, so both are made anew in each
            // turn. Its 50 ms limit lets the loop notice that run has become false.
            fd_set set;
            FD_ZERO(&set);
            FD_SET(master, &set);
            timeval tv{0, 50000};
            if (select(master + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
            int rc = modbus_receive(srv, query);
            // modbus_receive() gives 0 for a request to another unit and -1 for an error; neither
            // gets an answer.
            if (rc > 0) modbus_reply(srv, query, rc, map);
        }
    });

    {
        ModbusParams p;
        p.ip = "COM9";
        p.port = 9600;
        p.slot = 3;
        auto device = std::make_shared<ModBusDevice>("061", p);
        auto b = std::make_shared<DataBlock>("R1", "10", "R1", 0, device);
        b->addData("B", BYTE, 1, 1, false, "", 1000, 1, "");
        b->addData("W", WORD, 1, 1, false, "", 1000, 1, "");
        device->pollOnce({b});
        EXPECT_TRUE(device->isConnected()) << device->getLastError();
        // A BYTE item takes a whole register and uses its low byte, so B comes from register 10
        // and W from register 11.
        EXPECT_EQ(b->getData("B")->getByte(), 0xAB);
        EXPECT_EQ(b->getData("W")->getWord(), 2);
        b->setWritable(1);
        b->getData("W")->setWord(4321);
        EXPECT_EQ(device->writeRegisters(b), 0);
        EXPECT_EQ(map->tab_registers[11], 4321);
        device->disconnect();
        device->clearChangedBlocks();
    }
    run = false;
    // The server thread uses both srv and map, so it has to end before they are freed.
    // modbus_free() does not close the descriptor, which is why master is closed separately.
    server.join();
    modbus_free(srv);
    modbus_mapping_free(map);
    close(master);
    // The path of COM9 is a global setting, and the terminal behind it is gone, so the entry is
    // emptied for later tests.
    setComDevicePath(8, "");
}

// A server that accepts and reads but never answers: a poll over two blocks waits for
// one response time-out only (the second block is not asked on the dead connection).
TEST_F(ModbusTcpTest, SilentServerCostsOneTimeoutPerPoll) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    // The address was bound with port 0, so the system chose a free port; getsockname() fetches it
    // for the settings below.
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::atomic<long> received{0};
    std::atomic<bool> run{true};
    std::thread silent([&] {
        // One connection is accepted and no more. If the device connected again, the second
        // connection would stay in the listen queue and its bytes would not be counted.
        int c = accept(listener, nullptr, nullptr);
        char buf[256];
        while (run) {
            pollfd p{c, POLLIN, 0};
            // The 20 ms limit lets the thread see run turn false even when the device sends
            // nothing more.
            if (poll(&p, 1, 20) <= 0) continue;
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) break;
            received += n;
        }
        close(c);
    });

    ModbusParams p;
    p.ip = "127.0.0.1";
    p.port = ntohs(addr.sin_port);
    auto dead = std::make_shared<ModBusDevice>("062", p);
    auto b1 = std::make_shared<DataBlock>("S1", "0", "S1", 0, dead);
    b1->addData("W", WORD, 1, 1, false, "", 1000, 1, "");
    auto b2 = std::make_shared<DataBlock>("S2", "10", "S2", 0, dead);
    b2->addData("W", WORD, 1, 1, false, "", 1000, 1, "");
    // The first read runs into its time-out and drops the connection, so the second block has to
    // be skipped in the same pass.
    dead->pollOnce({b1, b2});
    EXPECT_FALSE(dead->isConnected());
    EXPECT_EQ(dead->getLastError(), "MODBUS readRegisters error: Connection timed out");
    // A Modbus TCP read request has a header of 7 bytes and 5 bytes for function, address and
    // count; a request for the second block would bring the sum to 24.
    EXPECT_EQ(received, 12) << "one read request (12 bytes), not one per block";
    run = false;
    silent.join();
    close(listener);
}
