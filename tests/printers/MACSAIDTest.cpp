// The MACSA ID print-and-apply unit: request frames byte for byte, reply framing by
// length, status parsing and the alarm table; the device against two scripted peers
// (unit and printer), its message channel, its data block and its simulation.
#include <gtest/gtest.h>

#include <cmath>

#include "core/ConfigManager.h"
#include "core/Log.h"
#include "data/DataBlock.h"
#include "data/DataManager.h"
#include "machines/DeviceTestSupport.h"
#include "printers/MACSAIDBlocksSATODevice.h"
#include "printers/MACSAIDBlocksZebraDevice.h"
#include "printers/MACSAIDTestSupport.h"
#include "printers/PrinterTestSupport.h"
#include "support/LogCapture.h"
#include "support/TcpPeer.h"

namespace vexo::test {
namespace {

using namespace std::chrono_literals;
using vexo::testing::ManualClock;

// Checks the MACSA ID code at two levels. The protocol tests call the frame builder, reply framer,
// parser and alarm decoder directly with bytes worked out by hand. The device tests script one
// TcpPeer as the unit and one as the printer, move an injected clock and call tick(), so poll
// periods and reply waits pass without real delay, while socket work runs on the fixture's
// IoThread and its results are awaited with eventually(). Unit and printer share one request line:
// a request waits until the one before it is answered or has timed out.
const std::string STATUS = "\x02\x01\x01\x01\x01\x04";

// ---------------------------------------------------------------- protocol

TEST(MACSAIDProtocol, FramesAreExact) {
    // The short form puts five bytes around the payload: 02 01, a length byte, the XOR of the
    // payload and 04. A length of 256 is sent as 00, giving 261 bytes; at 257 the builder changes
    // to the long form, which adds seven bytes and gives 264.
    macsa::Bytes p256(256, 0x11), p257(257, 0x22);
    const struct {
        const char* name;
        macsa::Bytes frame;
        std::string hex;  // whole frame, or its beginning when `size` is set
        std::size_t size;
    } cases[] = {
        {"status", macsa::statusRequest(), "02 01 01 01 01 04", 6},
        {"start", macsa::startRequest(), "02 01 02 8A 00 8A 04", 7},
        {"stop", macsa::stopRequest(), "02 01 02 8A 01 8B 04", 7},
        {"reset partial", macsa::setCountersRequest(0, 300), "02 01 09 8B 00 00 00 00 2C 01 00 00 A6 04", 14},
        {"reset accumulated", macsa::setCountersRequest(5, 0), "02 01 09 8B 05 00 00 00 00 00 00 00 8E 04", 14},
        {"256 bytes short", macsa::buildFrame(p256), "02 01 00 11", 261},
        {"257 bytes long", macsa::buildFrame(p257), "01 00 01 01 01 22", 264},
        {"forced long", macsa::buildFrame({0x01}, true), "01 00 01 00 01 01 01 04", 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string hex = hexBytes(text(c.frame));
        EXPECT_EQ(hex.substr(0, c.hex.size()), c.hex);
        EXPECT_EQ(c.frame.size(), c.size);
        EXPECT_EQ(c.frame.back(), 0x04);
    }
    // Three header bytes and 256 payload bytes put the checksum at index 259.
    EXPECT_EQ(macsa::buildFrame(p256)[259], 0x00);  // XOR of an even count of equal bytes
    // The range runs past the four bytes and is cut at their end: 2 ^ 4 ^ 8 = 14, leaving out the
    // 1 at index 0.
    EXPECT_EQ(macsa::xorChecksum({1, 2, 4, 8}, 1, 10), 14);
    // 65536 does not fit the two length bytes of the long form, so the builder throws instead of
    // returning a frame with a wrapped length.
    EXPECT_THROW(macsa::buildFrame(macsa::Bytes(65536, 0)), std::length_error);
}

// replyLength() gives the size of the first complete reply in the buffer, or 0 while bytes are
// still to come. It goes by the length field because 04 also occurs as data: stopping at the first
// 04 would cut this 47-byte reply after 10 bytes.
TEST(MACSAIDProtocol, RepliesAreFramedByTheirLength) {
    macsa::UnitStatus s;
    s.partial = 4;  // 0x04 as a data byte, and "Stop error" alone
    s.accumulated = 0x04040404;
    s.errors1 = 4;
    const std::string reply = statusReply(s);
    ASSERT_EQ(reply.size(), 47u);
    const std::string longReply = text(macsa::buildFrame(macsa::Bytes(300, 0x04)));
    const struct {
        const char* name;
        std::string buffered;
        std::size_t length;
    } cases[] = {
        {"empty", "", 0},
        {"up to the first data 0x04", reply.substr(0, 10), 0},
        {"all but the end byte", reply.substr(0, 46), 0},
        {"whole", reply, 47},
        {"whole and the next one", reply + reply, 47},
        {"long form incomplete", longReply.substr(0, 200), 0},
        {"long form", longReply, 307},
        {"256 as length 0", text(macsa::buildFrame(macsa::Bytes(256, 4))), 261},
        {"no frame header: up to 0x04", std::string("xy\x04z"), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(macsa::replyLength(c.buffered), c.length);
    }
    const macsa::Reply r = macsa::parseReply(reply);
    ASSERT_EQ(r.kind, macsa::ReplyKind::Status);
    EXPECT_EQ(r.status, s);
}

// The answers to start/stop and to a counter reset are both seven bytes long, so the first payload
// byte, 8A or 8B, has to tell them apart. A reply that is not validated has its own kind and is
// not confused with one cut short.
TEST(MACSAIDProtocol, ReplyKinds) {
    macsa::UnitStatus s;
    s.partial = 1;
    s.accumulated = 2;
    s.total = 3;
    // The priority byte 0x72 stands for byte 7, bit 2, which is error number 7 * 8 + 2 = 58: bit
    // 26 of the second word, the one set in errors2.
    s.errors1 = 0x80000001;
    s.errors2 = 0x04000000;
    s.warnings = 0x41;
    s.errorPriority = 0x72;
    s.warningPriority = 0x06;
    const std::string good = statusReply(s);
    const struct {
        const char* name;
        std::string reply;
        macsa::ReplyKind kind;
    } cases[] = {
        {"status", good, macsa::ReplyKind::Status},
        {"not validated", statusReply(s, 0x00), macsa::ReplyKind::NotValidated},
        {"status too short", good.substr(0, 44), macsa::ReplyKind::Ignored},
        {"under 5 bytes", "\x02\x01\x01\x01", macsa::ReplyKind::Ignored},
        {"start/stop answer", text(macsa::startRequest()), macsa::ReplyKind::Command},
        {"counter reset answer", text(macsa::buildFrame({0x8B, 0})), macsa::ReplyKind::Ignored},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(macsa::parseReply(c.reply).kind, c.kind);
    }
    EXPECT_EQ(macsa::parseReply(good).status, s);
}

TEST(MACSAIDProtocol, EveryAlarmBitAndItsPriorityByte) {
    int rows = 0;
    for (const macsa::AlarmRow& row : macsa::alarmTable()) {
        SCOPED_TRACE(row.text);
        ++rows;
        macsa::UnitStatus s;
        uint32_t* words[3] = {&s.errors1, &s.errors2, &s.warnings};
        *words[row.word] = 1u << row.bit;
        // Errors are numbered through both error words, warnings on their own from 0. The priority
        // byte holds the byte number in its high nibble and the bit in its low one: word 1, bit 5
        // gives n = 37, so byte 4, bit 5, and the code 0x45.
        const int n = row.word == 2 ? row.bit : row.word * 32 + row.bit;
        const uint8_t code = static_cast<uint8_t>((n / 8) * 16 + n % 8);
        (row.word == 2 ? s.warningPriority : s.errorPriority) = code;
        auto alarms = macsa::unitAlarms(s);
        ASSERT_EQ(alarms.size(), 1u);
        EXPECT_EQ(alarms[0].code, row.code);
        EXPECT_EQ(alarms[0].type, row.word == 2 ? 1 : 2);
        EXPECT_EQ(alarms[0].priority, 1);
        EXPECT_EQ(alarms[0].description, row.text);
        (row.word == 2 ? s.warningPriority : s.errorPriority) = static_cast<uint8_t>(code ^ 0x01);
        // Flipping the lowest bit names a neighbour in the same byte, 0x44 instead of 0x45, which
        // is not set here. The alarm stays but loses its priority.
        EXPECT_EQ(macsa::unitAlarms(s)[0].priority, 0);
    }
    EXPECT_EQ(rows, 51);
    // Bits without a text give nothing; a priority byte whose low nibble is above 7 names none.
    macsa::UnitStatus none;
    // The three masks hold 2, 18 and 25 bits without a text, and 96 - 45 = 51 is the number of
    // table rows. A text added for one of these bits changes a mask and both counts.
    none.errors1 = (1u << 3) | (1u << 7);
    none.errors2 = 0xE0FFFE00u;
    none.warnings = 0xFFFFFF80u;
    EXPECT_TRUE(macsa::unitAlarms(none).empty());
    macsa::UnitStatus all;
    all.errors1 = all.errors2 = all.warnings = 0xFFFFFFFFu;
    // Plain arithmetic would turn 0x08 into bit 8, which is set here, so without the nibble check
    // that alarm would get priority 1.
    all.errorPriority = 0x08;
    const auto alarms = macsa::unitAlarms(all);
    EXPECT_EQ(alarms.size(), 51u);
    for (const auto& a : alarms) {
        if (a.type == 2) {
            EXPECT_EQ(a.priority, 0) << a.description;
        }
    }
    EXPECT_EQ(alarms.front().code, 100);
    EXPECT_EQ(alarms.back().description, "Label missing warning");
}

// ---------------------------------------------------------------- device

class MACSAIDDeviceTest : public ::testing::Test {
protected:
    // Configuration, data blocks and log level are process-wide, so what one test leaves behind
    // would reach the next.
    void SetUp() override {
        SetReportingLevel(logERROR);
        ConfigManager::getInstance()->resetToDefaults();
        DataManager::getInstance()->clearDataBlocks();
    }
    // Runs after the test body, when its peers are already gone. Devices are disconnected and
    // closed before their references are dropped, while the io thread still runs to finish the
    // socket work.
    void TearDown() override {
        for (auto& d : devices) {
            d->disconnect();
            d->onClose();
        }
        devices.clear();
        DataManager::getInstance()->clearDataBlocks();
    }
    // With a port of 0, connect() fails unless `simulated` is set. Clock, pauses and options are
    // set before the device is returned, so no connection starts with other timing.
    template <class D = MACSAIDBlocksZebraDevice>
    std::shared_ptr<D> make(uint16_t port, uint16_t port2, bool simulated = false) {
        ConnectionParams p;
        p.ip = "127.0.0.1";
        p.port = port;
        p.ip2 = "127.0.0.1";
        p.port2 = port2;
        p.simulated = simulated;
        auto d = std::make_shared<D>("120", p, io.context());
        d->setClock(clock.function());
        d->setStartPause(0ms);
        TcpPeripheral::Options o;
        o.retryPause = 0ms;
        o.replyTimeout = 60s;  // the channel's own wait (injected clock) decides
        d->getPrinter().setOptions(o);
        d->getUnit().setOptions(o);
        devices.push_back(d);
        return d;
    }
    // Connects unit and printer: the first tick connects the unit, the next the printer.
    void bringUp(MACSAIDBlocks& d, TcpPeer& unit, TcpPeer& printer) {
        // The clock stands still here, so the tick opens the printer connection without a status
        // request, and a test's first second counts from this moment. isConnected() speaks for the
        // unit alone and turns true before the printer is connected. A failed ASSERT leaves only
        // this helper, not the test.
        ASSERT_EQ(d.connect(), 0);
        ASSERT_TRUE(eventually([&] { return d.isConnected(); }));
        d.tick();
        ASSERT_TRUE(eventually([&] { return d.getPrinter().getState() == TcpPeripheral::CONNECTED; }));
        ASSERT_TRUE(unit.waitForConnections(1));
        ASSERT_TRUE(printer.waitForConnections(1));
    }
    void writeBlock(MACSAIDBlocks& d, std::initializer_list<std::pair<const char*, double>> values) {
        auto block = d.getBlock();
        for (const auto& [name, v] : values) block->getData(name)->setValue(v);
        block->setModified();
        EXPECT_EQ(d.writeRegisters(block), 0);
        EXPECT_FALSE(block->isModified());
    }
    static std::vector<uint16_t> codes(const MACSAIDBlocks& d) {
        std::vector<uint16_t> out;
        for (const auto& r : OPCUAServerDevice::copyAlarmList(d.snapshot().objectIdText)) out.push_back(r.code);
        return out;
    }

    IoThread io;
    ManualClock clock;
    std::vector<std::shared_ptr<MACSAIDBlocks>> devices;
};

TEST_F(MACSAIDDeviceTest, PollsUnitThenPrinterAndAppliesTheReplyAtOnce) {
    TcpPeer unit, printer;
    macsa::UnitStatus s;
    s.partial = 4;
    s.accumulated = 0x0404;
    s.total = 1004;
    s.errors1 = 4;  // "Stop error" alone: 0x04 bytes all over the reply
    s.errorPriority = 0x02;
    // The reply arrives in pieces, split right after a data byte 0x04.
    const std::string reply = statusReply(s);
    unit.reply(STATUS, {reply.substr(0, 10), reply.substr(10)}, 20ms);
    printer.reply("~HS", {zebraReply(0, 0)});
    auto d = make(unit.port(), printer.port());
    bringUp(*d, unit, printer);

    clock.advance(999ms);
    d->tick();  // under a second: nothing
    clock.advance(1ms);
    d->tick();
    ASSERT_TRUE(unit.waitForReceived(STATUS));
    ASSERT_TRUE(printer.waitForReceived("~HS"));  // sent once the unit answered
    ASSERT_TRUE(eventually([&] { return d->snapshot().status.total == 1004; }));
    EXPECT_EQ(d->snapshot().status, s);
    EXPECT_FALSE(d->snapshot().ready);  // from this reply's error words
    EXPECT_EQ(unit.received(), STATUS);
    // The alarms are published just after the state is stored.
    ASSERT_TRUE(eventually([&] { return codes(*d) == std::vector<uint16_t>{102}; }));
    EXPECT_EQ(OPCUAServerDevice::copyAlarmList("")[0].priority, 1);

    // errorPriority still names bit 2, but with the bit itself clear no alarm may come of it.
    s.errors1 = 0;
    unit.reply(STATUS, {statusReply(s)});
    clock.advance(1s);
    d->tick();
    ASSERT_TRUE(eventually([&] { return d->snapshot().ready; }));
    EXPECT_TRUE(codes(*d).empty());
}

TEST_F(MACSAIDDeviceTest, RequestsOfTheMethodsAreExactAndWaitTheirTurn) {
    TcpPeer unit, printer;
    macsa::UnitStatus s;
    s.partial = 5;
    s.accumulated = 300;
    unit.reply(STATUS, {statusReply(s)});
    printer.reply("~HS", {zebraReply(0, 0)});
    auto d = make(unit.port(), printer.port());
    bringUp(*d, unit, printer);
    clock.advance(1s);
    d->tick();
    // A reset request carries both counters, and the one to keep comes from the last status, so 5
    // and 300 must have arrived before the resets are asked for.
    ASSERT_TRUE(eventually([&] { return d->snapshot().status.accumulated == 300; }));
    ASSERT_TRUE(printer.waitForReceived("~HS"));
    unit.clearReceived();
    printer.clearReceived();

    // The unit stays silent: the first request is sent, the others wait in line.
    EXPECT_TRUE(d->resetCounter(0));
    EXPECT_TRUE(d->resetCounter(1));
    EXPECT_TRUE(d->stop());
    EXPECT_FALSE(d->resetCounter(2));
    const std::string resetPartial = text(macsa::setCountersRequest(0, 300));
    // Partial is 5 here, not 0: no status has been polled since the first reset, so both requests
    // are built from the same values.
    const std::string resetAccumulated = text(macsa::setCountersRequest(5, 0));
    const std::string stop = text(macsa::stopRequest());
    ASSERT_TRUE(unit.waitForReceived(resetPartial));
    EXPECT_EQ(unit.received(), resetPartial);
    // Each answer lets the next one go.
    unit.sendToClients(text(macsa::buildFrame({0x8B, 0})));
    ASSERT_TRUE(unit.waitForReceived(resetPartial + resetAccumulated));
    // The parser classes this answer as Ignored, yet its arrival still ends the wait and frees the
    // line.
    unit.sendToClients(text(macsa::buildFrame({0x8B, 0})));
    ASSERT_TRUE(unit.waitForReceived(resetPartial + resetAccumulated + stop));
    EXPECT_EQ(hexBytes(stop), "02 01 02 8A 01 8B 04");
    unit.sendToClients(text(macsa::buildFrame({0x8A, 0})));

    // start: the printer's start, then the unit's.
    ASSERT_TRUE(eventually([&] { return d->start(); }));
    ASSERT_TRUE(printer.waitForReceived("~PS"));
    ASSERT_TRUE(unit.waitForReceived(resetPartial + resetAccumulated + stop + text(macsa::startRequest())));
}

// The wait is five seconds of the injected clock, and its end is noticed by the next attempt to
// write. What happens then depends on which side that message is for.
TEST_F(MACSAIDDeviceTest, SilentSidesAreClosedAfterTheWait) {
    TcpPeer unit, printer;
    printer.reply("~HS", {zebraReply(0, 0)});
    auto d = make(unit.port(), printer.port());
    bringUp(*d, unit, printer);
    LogCapture log(logDEBUG);
    clock.advance(1s);
    d->tick();  // the unit never answers; the printer's request waits in line
    ASSERT_TRUE(unit.waitForReceived(STATUS));
    // The wait counts from the request sent at 1 s: after 4999 ms it still holds, and one more
    // millisecond ends it.
    clock.advance(4999ms);
    d->tick();
    EXPECT_FALSE(log.contains("Semaphore timeout"));
    EXPECT_TRUE(d->isConnected());
    clock.advance(1ms);
    EXPECT_FALSE(d->resetCounter(0));  // to the side that did not answer: dropped
    EXPECT_TRUE(log.has(logERROR, "WriteMessage IDBlocks Semaphore timeout"));
    ASSERT_TRUE(eventually([&] { return !d->isConnected(); }));
    ASSERT_TRUE(printer.waitForReceived("~HS"));  // the request in line goes out
    ASSERT_TRUE(unit.waitFor([&] { return unit.openConnections() == 0; }));
    // The next tick connects the unit again.
    d->tick();
    ASSERT_TRUE(unit.waitForConnections(2));
    ASSERT_TRUE(eventually([&] { return d->isConnected(); }));

    // A printer that does not answer is closed by the next unit request after the wait.
    printer.reply("~HS", {});
    macsa::UnitStatus s;
    unit.reply(STATUS, {statusReply(s)});
    printer.clearReceived();
    clock.advance(1s);
    d->tick();
    ASSERT_TRUE(printer.waitForReceived("~HS"));
    // This ends the printer's wait. The next STATUS is for the unit, so it finds the printer
    // overdue, has it closed and still goes out, unlike the reset above, which was meant for the
    // silent side and was dropped.
    clock.advance(5s);
    unit.clearReceived();
    d->tick();
    EXPECT_TRUE(log.has(logERROR, "WriteMessage IDBlocks Semaphore timeout"));
    ASSERT_TRUE(unit.waitForReceived(STATUS));
    // Closed, then connected again by the poll.
    ASSERT_TRUE(printer.waitFor([&] { return printer.openConnections() == 0 || printer.connectionCount() >= 2; }));
    d->tick();
    ASSERT_TRUE(printer.waitForConnections(2));
}

// The connection ends from the unit's side and the clock never moves, so the device has to notice
// the loss from the socket, and one tick has to reconnect it without another connect().
TEST_F(MACSAIDDeviceTest, UnitThatClosesDisconnectsTheDevice) {
    TcpPeer unit, printer;
    auto d = make(unit.port(), printer.port());
    bringUp(*d, unit, printer);
    unit.dropClients();
    ASSERT_TRUE(eventually([&] { return !d->isConnected(); }));
    EXPECT_FALSE(d->snapshot().connectionStatus);
    EXPECT_FALSE(d->start());  // could not act: Result 1
    d->tick();
    ASSERT_TRUE(unit.waitForConnections(2));
    ASSERT_TRUE(eventually([&] { return d->isConnected(); }));
}

TEST_F(MACSAIDDeviceTest, InvalidParametersAreRefused) {
    auto d = make(0, 0);
    EXPECT_EQ(d->connect(), -1);
    EXPECT_EQ(d->getLastError(), "MACSA IDBlocks Invalid connection parameters:  127.0.0.1:0");
    ASSERT_TRUE(d->getBlock());  // the block exists all the same
    EXPECT_EQ(d->readRegisters(d->getBlock()), -1);
    EXPECT_EQ(d->writeRegisters(d->getBlock()), -1);
    EXPECT_EQ(d->getAddressMode(), 1);
    EXPECT_EQ(d->getDeviceCategory(), 4);
}

// The steps build on each other: the simulated unit begins stopped, with alarm 102, and later
// expectations depend on the labels, counters and errors left by the steps before.
TEST_F(MACSAIDDeviceTest, SimulationFollowsTheLine) {
    auto d = make(0, 0, true);
    ASSERT_EQ(d->connect(), 0);
    ASSERT_TRUE(d->isConnected());
    const auto items = d->getBlock()->getItems();
    ASSERT_EQ(items.size(), 7u);
    EXPECT_EQ(items[5]->getName(), "CURRENT_ZEBRA_ERRORS");
    EXPECT_EQ(codes(*d), std::vector<uint16_t>{102});
    EXPECT_FALSE(d->snapshot().ready);

    EXPECT_TRUE(d->start());
    EXPECT_TRUE(d->snapshot().ready);
    EXPECT_TRUE(codes(*d).empty());
    EXPECT_TRUE(d->sendLabel("^XA^XZ"));
    EXPECT_TRUE(d->sendLabel("^XA^XZ"));
    EXPECT_EQ(d->snapshot().queuedLabels, 2);
    // Each write of the block with PRINT at 1 is a print of its own; the item need not return to 0
    // in between.
    writeBlock(*d, {{"PRINT", 1}});
    auto s = d->snapshot();
    EXPECT_EQ(s.status.partial, 1u);
    EXPECT_EQ(s.status.accumulated, 1u);
    EXPECT_EQ(s.status.total, 1u);
    EXPECT_EQ(s.queuedLabels, 1);
    EXPECT_TRUE(d->resetBuffer());
    EXPECT_EQ(d->snapshot().queuedLabels, 0);
    {
        LogCapture log(logINFO);
        writeBlock(*d, {{"PRINT", 1}});  // no label: "Printer No Label error" stops the unit
        EXPECT_TRUE(log.contains("stopping the unit"));
    }
    EXPECT_FALSE(d->snapshot().ready);
    EXPECT_EQ(codes(*d), (std::vector<uint16_t>{102, 141}));
    EXPECT_TRUE(d->start());  // 102 and 141 do not block
    EXPECT_TRUE(d->snapshot().ready);
    EXPECT_TRUE(d->resetCounter(0));
    EXPECT_EQ(d->snapshot().status.partial, 0u);
    // The print without a label did not count, so this is still the 1 from the print before it.
    EXPECT_EQ(d->snapshot().status.accumulated, 1u);
    EXPECT_TRUE(d->resetCounter(1));
    EXPECT_EQ(d->snapshot().status.accumulated, 0u);
    EXPECT_FALSE(d->resetCounter(2));

    // "PLC error" keeps the unit from becoming ready.
    writeBlock(*d, {{"PRINT", 0}, {"CURRENT_ERRORS_1", 1u << 30}});
    EXPECT_TRUE(d->start());
    EXPECT_FALSE(d->snapshot().ready);
    writeBlock(*d, {{"CURRENT_ERRORS_1", 4294967295.0}});
    EXPECT_EQ(d->snapshot().status.errors1, 0xFFFFFFFFu);
}

TEST_F(MACSAIDDeviceTest, BlockValuesAreCheckedBeforeUse) {
    auto d = make<MACSAIDBlocksSATODevice>(0, 0, true);
    ASSERT_EQ(d->connect(), 0);
    ASSERT_TRUE(d->getBlock()->getData("CURRENT_SATO_ERRORS"));
    writeBlock(*d, {{"CURRENT_SATO_ERRORS", 3}});
    EXPECT_EQ(d->getPrinter().getStatusWord(), 3u);
    // The range check has to come before the conversion, since converting a double outside the
    // range of uint32_t is undefined behaviour. A refused value costs only its own item:
    // writeRegisters() still returns 0 and clears the flag, and the word stays 0.
    const double bad[] = {4294967296.0, -1.0, std::nan(""), INFINITY};
    for (double v : bad) {
        SCOPED_TRACE(v);
        LogCapture log(logERROR);
        writeBlock(*d, {{"CURRENT_ERRORS_2", v}});
        EXPECT_EQ(d->snapshot().status.errors2, 0u);
        EXPECT_TRUE(log.contains("refused"));
    }
    writeBlock(*d, {{"CURRENT_ERRORS_2", 0}, {"CURRENT_ERROR_PRIORITY", 256}});
    EXPECT_EQ(d->snapshot().status.errorPriority, 0);

    // A block without the items: logged once, skipped.
    auto other = std::make_shared<DataBlock>("X", "X", "X", 0, d);
    other->addData("PRINT", 15, 1, 1, false, "", 1000, 1, "");
    LogCapture log(logERROR);
    other->setModified();
    EXPECT_EQ(d->writeRegisters(other), 0);
    EXPECT_EQ(d->writeRegisters(other), 0);
    EXPECT_FALSE(other->isModified());
    // Both writes find the items missing, but the second adds no line, so a block written again
    // and again does not fill the log.
    EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
}  // namespace vexo::test
