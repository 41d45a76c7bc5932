// The Zebra and SATO drivers against a scripted TCP peer on loopback: the bytes of
// every request, reply framing and parsing, alarms and "ready", and the connection
// behaviour of the shared TCP base (time-outs, overflow, reconnect, release).
#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <future>
#include <memory>
#include <string>

#include "support/LogCapture.h"
#include "support/TcpPeer.h"
#include "core/Log.h"
#include "machines/OPCUAServerDevice.h"
#include "machines/OPCUATestClient.h"
#include "printers/PrinterTestSupport.h"
#include "printers/SATOPrinter.h"
#include "printers/ZebraPrinter.h"

namespace vexo::test {
namespace {

using namespace std::chrono_literals;

// The drivers work on one I/O thread and report into one DriverEvents, so a count or a last entry
// read there covers each driver the test has made with make(). State changes arrive from that
// thread, which is why the tests poll with eventually() before they look at a result.
class PrinterDriverTest : public ::testing::Test {
protected:
    // Builds a driver without connecting it, so a port such as 1 serves tests that only parse. The
    // driver is kept in the list so that TearDown() shuts it down even when an assertion ends the
    // test early.
    template <class P>
    std::shared_ptr<P> make(uint16_t port, bool simulated = false, const std::string& ip = "127.0.0.1") {
        auto p = std::make_shared<P>(ip, port, io.context(), simulated);
        TcpPeripheral::Options o;
        // With no pause a lost connection can be retried at once, as the tests do that call
        // connectIfDisconnected() right after a loss.
        o.retryPause = 0ms;
        o.replyTimeout = 2s;
        p->setOptions(o);
        p->setCallbacks(events.callbacks());
        drivers.push_back(p);
        return p;
    }
    template <class P>
    std::shared_ptr<P> connected(TcpPeer& peer) {
        auto p = make<P>(peer.port());
        const auto before = peer.connectionCount();
        EXPECT_EQ(p->connect(), 0);
        EXPECT_TRUE(eventually([&] { return p->getState() == TcpPeripheral::CONNECTED; }));
        // TCP can complete the handshake before the peer has accepted, so CONNECTED on the
        // driver's side is not enough for a test that goes on to write to the peer's clients or
        // drop them.
        EXPECT_TRUE(peer.waitForConnections(before + 1));
        return p;
    }
    void TearDown() override {
        // The callbacks lead into events, which is destroyed after this, so the drivers have to be
        // detached first.
        for (auto& d : drivers) d->shutdown();
    }

    // True once the I/O thread has run a handler posted now: whatever handler it was
    // running when this was called has finished.
    bool ioIdleOnce() {
        // Shared with the posted handler: if the wait gives up and returns, the handler can still
        // set the promise later without touching a dead local.
        auto ran = std::make_shared<std::promise<void>>();
        auto done = ran->get_future();
        // post() queues the handler and does not run it here, so its turn on the I/O thread comes
        // only after the running handler has returned.
        asio::post(io.context(), [ran] { ran->set_value(); });
        return done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    }

    IoThread io;
    DriverEvents events;
    std::vector<std::shared_ptr<TcpPeripheral>> drivers;
};

// ---------------------------------------------------------------- request bytes

struct RequestCase {
    const char* name;
    bool sato;
    std::function<bool(LabelPrinter&)> action;
    std::string bytes;
};

// Each case gets its own peer and driver, so the received text starts empty and can be compared as
// a whole. A stray line end or a second request would show up between the expected bytes and the
// marker.
TEST_F(PrinterDriverTest, EachRequestSendsExactlyItsBytes) {
    // Kept apart from the text after it, because a hex escape takes in all hex digits that follow:
    // written in one literal, the A would become part of the escape.
    const std::string esc = "\x1b";
    const RequestCase cases[] = {
        {"zebra status", false, [](LabelPrinter& p) { return p.requestStatus(); }, "~HS"},
        {"zebra reset", false, [](LabelPrinter& p) { return p.resetBuffer(); }, "ZPL ~JA"},
        {"zebra start", false, [](LabelPrinter& p) { return p.start(); }, "~PS"},
        {"zebra stop", false, [](LabelPrinter& p) { return p.stop(); }, "~PP"},
        {"zebra label", false, [](LabelPrinter& p) { return p.sendLabel("^XA^FO50,50^FDvexo^FS^XZ"); },
         "^XA^FO50,50^FDvexo^FS^XZ"},
        {"sato status", true, [](LabelPrinter& p) { return p.requestStatus(); }, "\x05"},
        {"sato reset", true, [](LabelPrinter& p) { return p.resetBuffer(); }, "\x18"},
        {"sato start", true, [](LabelPrinter& p) { return p.start(); }, esc + "A" + esc + "OL" + esc + "Z"},
        {"sato stop", true, [](LabelPrinter& p) { return p.stop(); }, esc + "A" + esc + "@" + esc + "Z"},
        {"sato label", true, [esc](LabelPrinter& p) { return p.sendLabel(esc + "A" + esc + "H0100label" + esc + "Z"); },
         esc + "A" + esc + "H0100label" + esc + "Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TcpPeer peer;
        std::shared_ptr<LabelPrinter> printer;
        if (c.sato) printer = connected<SATOPrinter>(peer);
        else printer = connected<ZebraPrinter>(peer);
        EXPECT_TRUE(c.action(*printer));
        ASSERT_TRUE(peer.waitForReceived(c.bytes));
        // A request the driver sends after the one under test marks the end of it.
        printer->sendLabel("END");
        ASSERT_TRUE(peer.waitForReceived("END"));
        EXPECT_EQ(peer.received(), c.bytes + "END");
    }
    // The lengths count the unprintable bytes too: ESC A ESC O L ESC Z is 7, ESC A ESC @ ESC Z is
    // 6. These drivers are not connected, so the empty address and port 0 do not matter.
    EXPECT_EQ(std::make_shared<SATOPrinter>("", 0, io.context(), false)->startCommand().size(), 7u);
    EXPECT_EQ(std::make_shared<SATOPrinter>("", 0, io.context(), false)->stopCommand().size(), 6u);
}

TEST_F(PrinterDriverTest, LabelsOfManyKilobytesArriveWhole) {
    TcpPeer peer;
    auto zebra = connected<ZebraPrinter>(peer);
    // The 30-byte field is added 104858 times, which with the 3 bytes at each end makes 3145746
    // bytes. That is more than a socket usually takes in one write, so the driver has to carry on
    // after partial writes.
    std::string label = "^XA";
    while (label.size() < 3 * 1024 * 1024) label += "^FO10,10^FD0123456789abcdef^FS";
    label += "^XZ";
    EXPECT_TRUE(zebra->sendLabel(label));
    ASSERT_TRUE(peer.waitFor([&] { return peer.received().size() >= label.size(); }, 30s));
    EXPECT_EQ(peer.received(), label);
}

// The drivers treat an empty label differently: Zebra returns false and logs, SATO returns true
// and reports the request as done. Neither may lose its connection over it, which the one-byte
// labels at the end show.
TEST_F(PrinterDriverTest, EmptyLabel) {
    TcpPeer peer;
    auto zebra = connected<ZebraPrinter>(peer);
    auto sato = connected<SATOPrinter>(peer);
    LogCapture log;
    // Zebra: refused with its error line; the connection stays.
    EXPECT_FALSE(zebra->sendLabel(""));
    EXPECT_TRUE(log.has(logERROR, "Error writing data to socket ZEBRA..."));
    EXPECT_EQ(zebra->getState(), TcpPeripheral::CONNECTED);
    // SATO: nothing to send, the request is done.
    const int before = events.done();
    EXPECT_TRUE(sato->sendLabel(""));
    // Checked without waiting: the report has to be made by the time sendLabel() returns.
    EXPECT_EQ(events.done(), before + 1);
    zebra->sendLabel("Z");
    sato->sendLabel("S");
    ASSERT_TRUE(peer.waitFor([&] { return peer.received().size() == 2; }));
}

// ---------------------------------------------------------------- Zebra parsing

struct ZebraCase {
    const char* name;
    std::string reply;
    uint32_t word;
    int quantity;
    const char* logged;  // part of an ERROR line, or nullptr for none
};

// A piece that is no number costs only its own bit: with x as the paper flag the word is 0x80
// instead of 0x81, and the quantity is still read. An empty piece is skipped, so in 030,,1 the 1
// counts as the second piece and paper out is still found. A missing or short line refuses the
// whole reply.
TEST_F(PrinterDriverTest, ZebraStatusReplies) {
    // The literal is split after the control byte, as the escape would otherwise swallow the
    // digits 030. The 1 after 030 is the paper flag, bit 0.
    const std::string l1 = "\x02" "030,1,0,1245,000,0,0,0,000,0,0,0\x03\r\n";
    const std::string l2 = "\x02" "001,0,1,0,1,2,4,0,00000012,1,000\x03\r\n";
    const ZebraCase cases[] = {
        {"paper out and head up", l1 + l2, 0x81, 12, nullptr},
        {"every bit", zebraReply(0x1ff, 7), 0x1ff, 7, nullptr},
        {"no bit", zebraReply(0, 0), 0, 0, nullptr},
        {"bit by bit 2", zebraReply(1u << 2, 3), 1u << 2, 3, nullptr},
        {"bit by bit 3", zebraReply(1u << 3, 3), 1u << 3, 3, nullptr},
        {"bit by bit 4", zebraReply(1u << 4, 3), 1u << 4, 3, nullptr},
        {"bit by bit 5", zebraReply(1u << 5, 3), 1u << 5, 3, nullptr},
        {"bit by bit 6", zebraReply(1u << 6, 3), 1u << 6, 3, nullptr},
        {"bit by bit 8", zebraReply(1u << 8, 3), 1u << 8, 3, nullptr},
        {"01 counts as 1", "\x02" "030,01,0,1245,000,0,0,0,000,0,0,0\x03\r\n" + l2, 0x81, 12, nullptr},
        {"a piece that is no number clears its bit",
         "\x02" "030,x,0,1245,000,0,0,0,000,0,0,0\x03\r\n" + l2, 0x80, 12, "invalid stoi argument"},
        {"an empty piece shifts the later ones",
         "\x02" "030,,1,0,1245,000,0,0,0,000,0,0,0\x03\r\n" + l2, 0x81, 12, nullptr},
        {"only line 1", l1, 0x81 /* unchanged */, 12, "ZEBRA Parsing error "},
        {"empty", "", 0x81, 12, "ZEBRA Parsing error "},
        {"line 2 too short", l1 + "\x02" "001,0,1,0\x03\r\n", 0x81, 12, "ZEBRA Parsing error "},
        {"line 1 too short", "\x02" "030,1,0\x03\r\n" + l2, 0x81, 12, "ZEBRA Parsing error "},
        {"garbage", std::string("\x01\x02\x03\xff", 4), 0x81, 12, "ZEBRA Parsing error "},
    };
    auto zebra = make<ZebraPrinter>(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Malformed replies leave what the last good one stored.
        zebra->parseStatusResponse(l1 + l2);
        // Opened after the good reply, so that it holds only the errors of the case itself.
        LogCapture log(logERROR);
        zebra->parseStatusResponse(c.reply);
        EXPECT_EQ(zebra->getStatusWord(), c.word);
        EXPECT_EQ(zebra->getBufferQuantity(), c.quantity);
        if (c.logged) EXPECT_TRUE(log.contains(c.logged));
        else EXPECT_EQ(log.size(), 0u);
    }
}

// Each set bit becomes an alarm whose code is the bit number, so 0x81 gives codes 0 and 7, and
// ready is true only for word 0. The lists are kept in OPCUAServerDevice under the printer's
// object id text.
TEST_F(PrinterDriverTest, ZebraAlarmsAndReadyFollowTheWord) {
    auto zebra = make<ZebraPrinter>(1);
    const std::string key = zebra->getObjectIdText();
    zebra->parseStatusResponse(zebraReply(0x81, 12));
    const std::vector<AlarmRecord> expected = {{0, 2, 0, "Paper out error"}, {7, 2, 0, "Head up error"}};
    auto codes = [&] {
        std::vector<std::pair<int, std::string>> out;
        for (const auto& r : OPCUAServerDevice::getAlarmList(key)) out.emplace_back(r.code, r.description);
        return out;
    };
    EXPECT_EQ(codes(), (std::vector<std::pair<int, std::string>>{{0, "Paper out error"}, {7, "Head up error"}}));
    EXPECT_EQ(OPCUAServerDevice::getAlarmList(key)[0].type, 2);
    EXPECT_FALSE(zebra->isReady());
    // The same word again publishes nothing.
    OPCUAServerDevice::setAlarmList(key, {});
    zebra->parseStatusResponse(zebraReply(0x81, 13));
    EXPECT_TRUE(codes().empty());
    EXPECT_EQ(zebra->getBufferQuantity(), 13);
    // Every alarm text, then none: ready.
    zebra->parseStatusResponse(zebraReply(0x1ff, 0));
    EXPECT_EQ(codes().size(), 9u);
    EXPECT_EQ(codes()[8], (std::pair<int, std::string>{8, "Ribbon out error"}));
    zebra->parseStatusResponse(zebraReply(0, 0));
    EXPECT_TRUE(codes().empty());
    EXPECT_TRUE(zebra->isReady());
}

// ---------------------------------------------------------------- SATO parsing

TEST_F(PrinterDriverTest, SatoStatusCharacters) {
    struct Row {
        const char* chars;
        uint32_t word;
    };
    // Bit 0 (offline) comes with every character except A, G, M, S.
    const Row rows[] = {
        {"AGMS", 0},
        {"0jlmnqrxyzEFKLQRWXYZ5789!", 1u << 0},
        {"1BHNT", 1u << 0 | 1u << 1},
        {"2CIOU", 1u << 0 | 1u << 2},
        {"3DJPV", 1u << 0 | 1u << 3},
        {"a", 1u << 0 | 1u << 4},   {"b", 1u << 0 | 1u << 5},   {"c", 1u << 0 | 1u << 6},
        {"d", 1u << 0 | 1u << 7},   {"e", 1u << 0 | 1u << 8},   {"f", 1u << 0 | 1u << 9},
        {"g", 1u << 0 | 1u << 10},  {"h", 1u << 0 | 1u << 11},  {"i", 1u << 0 | 1u << 12},
        {"k", 1u << 0 | 1u << 13},  {"o", 1u << 0 | 1u << 14},  {"p", 1u << 0 | 1u << 15},
    };
    auto sato = make<SATOPrinter>(1);
    for (const auto& row : rows) {
        // statusBits() alone and the parse of a full frame must agree for each character; for b
        // both give bits 0 and 5, which is 0x21.
        for (const char* c = row.chars; *c; ++c) {
            SCOPED_TRACE(std::string("status ") + *c);
            EXPECT_EQ(SATOPrinter::statusBits(*c), row.word);
            sato->parseStatusResponse(satoReply(*c));
            EXPECT_EQ(sato->getStatusWord(), row.word);
            EXPECT_EQ(sato->isReady(), row.word == 0);
        }
    }
}

// SATO alarms have codes of their own, not the bit number: b sets bits 0 and 5, which come out as
// 300 and 401. Offline comes first, so the alarm proper is at index 1.
TEST_F(PrinterDriverTest, SatoAlarmsCarryTheirCodeAndSeverity) {
    auto sato = make<SATOPrinter>(1);
    const std::string key = sato->getObjectIdText();
    sato->parseStatusResponse(satoReply('b'));
    const auto& list = OPCUAServerDevice::getAlarmList(key);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].code, 300);
    EXPECT_EQ(list[0].type, 1);
    EXPECT_EQ(list[0].description, "Offline status");
    EXPECT_EQ(list[1].code, 401);
    EXPECT_EQ(list[1].type, 2);
    EXPECT_EQ(list[1].description, "Head open");
    sato->parseStatusResponse(satoReply('p'));
    EXPECT_EQ(OPCUAServerDevice::getAlarmList(key)[1].description, "RFID protect error");
    sato->parseStatusResponse(satoReply('3'));
    EXPECT_EQ(OPCUAServerDevice::getAlarmList(key)[1].description, "Ribbon near end & buffer near full");
}

// After the STX the parser goes by position: the third byte is the status character and the next
// six are the quantity, so nine bytes must follow. Bytes before the STX are skipped. It does
// without the ETX: with two STX the first frame has none and still gives b and 34. Digits count up
// to the first letter, so 12abcd is 12, while ab1234 gives 0 and an error line.
TEST_F(PrinterDriverTest, SatoReplyFrames) {
    struct Case {
        const char* name;
        std::string reply;
        uint32_t word;
        int quantity;
        const char* logged;
    };
    const Case cases[] = {
        {"plain", satoReply('A', "000012"), 0, 12, nullptr},
        {"two STX: the first counts", "\x02" "00b000034\x02" "00A000099\x03", 1u | 1u << 5, 34, nullptr},
        {"no STX", "00b000034\x03", 0, 12, nullptr},
        {"eight bytes after STX", "\x02" "00b00003", 0, 12, nullptr},
        {"digits then letters", satoReply('A', "12abcd"), 0, 12, nullptr},
        {"letters first", satoReply('A', "ab1234"), 0, 0, "SATOPrinter::parseStatusResponse"},
        {"leading noise", "xx\x02" "00A000077\x03", 0, 77, nullptr},
    };
    auto sato = make<SATOPrinter>(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets word 0 and quantity 12, the values that must remain when the case is refused.
        sato->parseStatusResponse(satoReply('A', "000012"));
        LogCapture log(logERROR);
        sato->parseStatusResponse(c.reply);
        EXPECT_EQ(sato->getStatusWord(), c.word);
        EXPECT_EQ(sato->getBufferQuantity(), c.quantity);
        if (c.logged) EXPECT_TRUE(log.contains(c.logged));
        else EXPECT_EQ(log.size(), 0u);
    }
}

// ---------------------------------------------------------------- framing on the wire

TEST_F(PrinterDriverTest, RepliesSplitIntoPiecesAreJoined) {
    // TCP keeps no message borders, so the driver must collect what arrives until a reply is
    // complete and then hand it on once, as one text.
    const std::string z = zebraReply(0x80, 42);
    const std::string s = satoReply('b', "000042");
    struct Case {
        const char* name;
        bool sato;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"zebra in one send", false, {z}},
        {"zebra split in line 1 and between the lines", false, {z.substr(0, 5), z.substr(5, 33), z.substr(38)}},
        {"zebra byte by byte at the line end", false,
         {z.substr(0, z.size() - 2), z.substr(z.size() - 2, 1), z.substr(z.size() - 1)}},
        {"sato in one send", true, {s}},
        {"sato split", true, {s.substr(0, 2), s.substr(2, 5), s.substr(7)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TcpPeer peer;
        // The pause lets the pieces reach the driver as separate reads; without it the system
        // could join them and the split cases would show nothing more than the whole ones.
        peer.reply(c.sato ? "\x05" : "~HS", c.pieces, 30ms);
        std::shared_ptr<LabelPrinter> p;
        if (c.sato) p = connected<SATOPrinter>(peer);
        else p = connected<ZebraPrinter>(peer);
        EXPECT_TRUE(p->requestStatus());
        ASSERT_TRUE(eventually([&] { return events.replies().size() == 1; }));
        EXPECT_EQ(events.replies().back(), c.sato ? s : z);
        // Read right after the reply was reported, so the new values have to be in place by then.
        EXPECT_EQ(p->getBufferQuantity(), 42);
        EXPECT_EQ(p->getStatusWord(), c.sato ? (1u | 1u << 5) : 0x80u);
        events = DriverEvents();
        EXPECT_FALSE(p->isAwaitingReply());
    }
}

// A poll is held back while the previous one is unanswered, but other requests such as start()
// still go out. Otherwise polls would pile up in front of a slow printer.
TEST_F(PrinterDriverTest, SecondStatusRequestWhileAReplyIsAwaitedIsNotSent) {
    TcpPeer peer;  // never answers
    auto zebra = connected<ZebraPrinter>(peer);
    zebra->requestStatus();
    ASSERT_TRUE(peer.waitForReceived("~HS"));
    zebra->requestStatus();
    zebra->requestStatus();
    EXPECT_TRUE(zebra->start());  // written after the refused requests would have been
    ASSERT_TRUE(peer.waitForReceived("~PS"));
    EXPECT_EQ(peer.received(), "~HS~PS");
}

// An unanswered poll ends in a closed connection, not in another try on the same one. The quantity
// of 5 at the end can come only from the second poll, so the lost connection must leave no reply
// still awaited.
TEST_F(PrinterDriverTest, SilentPrinterIsClosedAndPolledAgainAfterReconnecting) {
    TcpPeer peer;  // never answers
    auto zebra = make<ZebraPrinter>(peer.port());
    TcpPeripheral::Options o;
    o.retryPause = 0ms;
    o.replyTimeout = 200ms;
    zebra->setOptions(o);
    zebra->connect();
    ASSERT_TRUE(eventually([&] { return zebra->getState() == TcpPeripheral::CONNECTED; }));
    EXPECT_TRUE(zebra->requestStatus());
    ASSERT_TRUE(eventually([&] { return zebra->getState() == TcpPeripheral::DISCONNECTED; }));
    EXPECT_EQ(zebra->getLastError(), "ZEBRA:  no answer within 200 ms");
    peer.reply("~HS", {zebraReply(1, 5)});
    zebra->connectIfDisconnected();
    ASSERT_TRUE(eventually([&] { return zebra->getState() == TcpPeripheral::CONNECTED; }));
    EXPECT_TRUE(peer.waitForConnections(2));
    EXPECT_TRUE(zebra->requestStatus());
    ASSERT_TRUE(eventually([&] { return zebra->getBufferQuantity() == 5; }));
}

TEST_F(PrinterDriverTest, PeerThatClosesIsReconnected) {
    TcpPeer peer;
    // 3 is the length of ~HS, so the poll makes the peer hang up; the 0 further down lifts this,
    // and the second connection gets its answer.
    peer.closeAfter(3);
    peer.reply("~HS", {zebraReply(0, 9)});
    auto zebra = connected<ZebraPrinter>(peer);
    zebra->requestStatus();
    // Waits for the report and then checks the state without waiting, so the state has to change
    // before the callback is called.
    ASSERT_TRUE(eventually([&] { return events.statuses().back().first == TcpPeripheral::DISCONNECTED; }));
    EXPECT_EQ(zebra->getState(), TcpPeripheral::DISCONNECTED);
    peer.closeAfter(0);
    zebra->connectIfDisconnected();
    ASSERT_TRUE(eventually([&] { return events.statuses().back() == std::pair<int, std::string>{2, ""}; }));
    zebra->requestStatus();
    ASSERT_TRUE(eventually([&] { return zebra->getBufferQuantity() == 9; }));
}

TEST_F(PrinterDriverTest, ReceiveBufferIsBounded) {
    TcpPeer peer;
    // These bytes hold no line end and so no complete reply, and they would pile up in the driver.
    // The limit of 1024 set below is passed well before the 5000 are in, and the driver closes the
    // connection.
    peer.reply("~HS", {std::string(5000, 'x')});
    auto zebra = make<ZebraPrinter>(peer.port());
    TcpPeripheral::Options o;
    o.maxReceive = 1024;
    zebra->setOptions(o);
    zebra->connect();
    ASSERT_TRUE(eventually([&] { return zebra->getState() == TcpPeripheral::CONNECTED; }));
    LogCapture log(logERROR);
    zebra->requestStatus();
    ASSERT_TRUE(eventually([&] { return zebra->getState() == TcpPeripheral::DISCONNECTED; }));
    EXPECT_EQ(zebra->getLastError().rfind("ZEBRA:  receive buffer overflow", 0), 0u) << zebra->getLastError();
}

TEST_F(PrinterDriverTest, UnsolicitedBytesAreNoPartOfTheNextReply) {
    TcpPeer peer;
    auto sato = connected<SATOPrinter>(peer);
    // Nine bytes follow the STX, which is enough for the parser: joined to the next reply, they
    // would be read first and give b and 99 instead of A and 3.
    peer.sendToClients("\x02" "00b000099");  // a stray, unfinished frame
    peer.reply("\x05", {satoReply('A', "000003")});
    // The stray bytes may still be on their way; the reply is never mixed with them.
    ASSERT_TRUE(eventually([&] {
        // Repeated with each try, because a poll is not sent while an earlier one is still
        // unanswered.
        sato->requestStatus();
        return sato->getBufferQuantity() == 3;
    }));
    EXPECT_EQ(sato->getStatusWord(), 0u);
}

// ---------------------------------------------------------------- connecting

TEST_F(PrinterDriverTest, InvalidParametersAreRefusedWithoutALogLine) {
    // Port 0 and an empty address are both refused inside connect(), before any attempt: the
    // result is -1 at once, and the one status reported is 0 with the text, with no 1 for
    // connecting before it.
    auto zebra = make<ZebraPrinter>(0);
    LogCapture log;
    EXPECT_EQ(zebra->connect(), -1);
    EXPECT_EQ(zebra->getState(), TcpPeripheral::DISCONNECTED);
    EXPECT_EQ(events.statuses(),
              (std::vector<std::pair<int, std::string>>{{0, "ZEBRA Invalid connection parameters:  127.0.0.1:0"}}));
    auto sato = make<SATOPrinter>(4000, false, "");
    EXPECT_EQ(sato->connect(), -1);
    EXPECT_EQ(events.statuses().back().second, "SATO Invalid connection parameters:  :4000");
    EXPECT_EQ(log.size(), 0u);
}

// Retrying a dead printer must not flood the log or the callback: five attempts give one
// connecting report, one disconnected report with the error, and one log line.
TEST_F(PrinterDriverTest, UnreachablePrinterIsReportedOncePerOutage) {
    const uint16_t port = freeLoopbackPort();  // nothing listens
    auto zebra = make<ZebraPrinter>(port);
    LogCapture log(logINFO);
    for (int attempt = 0; attempt < 5; ++attempt) {
        zebra->connectIfDisconnected();
        ASSERT_TRUE(eventually([&] { return zebra->getState() == TcpPeripheral::DISCONNECTED; }));
    }
    auto statuses = events.statuses();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0], (std::pair<int, std::string>{1, ""}));
    EXPECT_EQ(statuses[1].first, 0);
    EXPECT_EQ(statuses[1].second.rfind("ZEBRA:  ", 0), 0u);
    int errors = 0;
    for (const auto& m : log.messages()) errors += m.find("refused") != std::string::npos;
    EXPECT_EQ(errors, 1);
    // The pause between attempts holds.
    TcpPeripheral::Options slow;
    // With an hour between attempts, the one just made by connect() keeps connectIfDisconnected()
    // from starting another, so the state is still DISCONNECTED right after the call.
    slow.retryPause = std::chrono::hours(1);
    zebra->setOptions(slow);
    zebra->connect();
    ASSERT_TRUE(eventually([&] { return zebra->getState() == TcpPeripheral::DISCONNECTED; }));
    zebra->connectIfDisconnected();
    EXPECT_EQ(zebra->getState(), TcpPeripheral::DISCONNECTED);
    // A later success is reported, and the next outage again.
    TcpPeer peer;
    auto back = make<ZebraPrinter>(peer.port());
    back->connect();
    ASSERT_TRUE(eventually([&] { return back->getState() == TcpPeripheral::CONNECTED; }));
    // dropClients() can close only what the peer has accepted.
    ASSERT_TRUE(peer.waitForConnections(1));
    peer.dropClients();
    ASSERT_TRUE(eventually([&] { return back->getState() == TcpPeripheral::DISCONNECTED; }));
}

TEST_F(PrinterDriverTest, SimulatedPrinterConnectsWithoutAPeerAndRefusesToSend) {
    // A real peer listens on the port, so its count of 0 connections at the end proves that no
    // socket was opened.
    TcpPeer peer;
    auto zebra = make<ZebraPrinter>(peer.port(), true);
    LogCapture log;
    EXPECT_EQ(zebra->connect(), 0);
    // No waiting here: a simulated connect is finished when it returns, and it reports 2 without a
    // 1 before it.
    EXPECT_EQ(zebra->getState(), TcpPeripheral::CONNECTED);
    EXPECT_TRUE(log.has(logINFO, "ZEBRA SIMULATED Connected"));
    EXPECT_EQ(events.statuses(), (std::vector<std::pair<int, std::string>>{{2, ""}}));
    EXPECT_FALSE(zebra->requestStatus());
    EXPECT_FALSE(zebra->sendLabel("^XA^XZ"));
    EXPECT_FALSE(zebra->start());
    EXPECT_EQ(zebra->getState(), TcpPeripheral::CONNECTED);
    EXPECT_EQ(peer.connectionCount(), 0u);
}

TEST_F(PrinterDriverTest, CloseReportsOnceAndSendsFailWhenDisconnected) {
    TcpPeer peer;
    auto zebra = connected<ZebraPrinter>(peer);
    zebra->close();
    // Only the change from connected to closed is reported, so the second call must add no further
    // status 0.
    zebra->close();
    int closes = 0;
    for (const auto& s : events.statuses()) closes += s.first == 0;
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(zebra->sendLabel("^XA^XZ"));
    EXPECT_FALSE(zebra->resetBuffer());
    // The peer's view shows that the socket itself was closed, not just the driver's state.
    ASSERT_TRUE(peer.waitFor([&] { return peer.openConnections() == 0; }));
}

TEST_F(PrinterDriverTest, ReadyWaitsForTheFirstStatusOfEachConnection) {
    TcpPeer peer;
    peer.reply("~HS", {zebraReply(1, 1)});
    auto zebra = connected<ZebraPrinter>(peer);
    const std::string key = zebra->getObjectIdText();
    // Connected but not yet polled: ready needs a status received on the current connection.
    EXPECT_FALSE(zebra->isReady());
    zebra->requestStatus();
    ASSERT_TRUE(eventually([&] { return zebra->getBufferQuantity() == 1; }));
    EXPECT_FALSE(zebra->isReady());
    // The printer goes away and comes back with paper still out: the same word is
    // taken again, so the alarm is shown again and "ready" stays false.
    OPCUAServerDevice::setAlarmList(key, {});
    peer.dropClients();
    ASSERT_TRUE(eventually([&] { return zebra->getState() == TcpPeripheral::DISCONNECTED; }));
    zebra->connectIfDisconnected();
    ASSERT_TRUE(eventually([&] { return zebra->getState() == TcpPeripheral::CONNECTED; }));
    EXPECT_FALSE(zebra->isReady());
    peer.reply("~HS", {zebraReply(1, 2)});
    zebra->requestStatus();
    // One reply came from the first connection, so the second makes it 2, and its quantity of 2
    // tells it from the first.
    ASSERT_TRUE(eventually([&] { return events.replies().size() == 2; }));
    EXPECT_EQ(zebra->getBufferQuantity(), 2);
    EXPECT_EQ(OPCUAServerDevice::getAlarmList(key).size(), 1u);
    EXPECT_FALSE(zebra->isReady());
    peer.reply("~HS", {zebraReply(0, 3)});
    zebra->requestStatus();
    ASSERT_TRUE(eventually([&] { return zebra->isReady(); }));
}

// Lets go of a driver at different moments: in even rounds right after connect(), with the attempt
// perhaps still under way, in odd rounds with a reply awaited and a long label perhaps half
// written. Pending handlers must keep the driver alive, report nothing and in the end release it.
TEST_F(PrinterDriverTest, ReleasedDriverOutlivesItsPendingHandlersSafely) {
    for (int round = 0; round < 20; ++round) {
        TcpPeer peer;  // silent
        DriverEvents own;
        // Not built with make(), whose list would hold a second reference and keep the driver from
        // expiring below.
        auto zebra = std::make_shared<ZebraPrinter>("127.0.0.1", peer.port(), io.context(), false);
        zebra->setCallbacks(own.callbacks());
        zebra->connect();
        if (round % 2) {
            ASSERT_TRUE(eventually([&] { return zebra->getState() == TcpPeripheral::CONNECTED; }));
            zebra->requestStatus();
            zebra->sendLabel(std::string(100000, 'L'));
        }
        zebra->shutdown();
        // A handler that was already running when shutdown() detached the callbacks
        // may still finish its report; once the I/O thread has run something else, no
        // handler of the driver may report anything any more.
        ASSERT_TRUE(ioIdleOnce());
        const auto before = own.statuses().size();
        // Watches the driver without keeping it alive; after reset() only pending handlers can
        // still own it.
        std::weak_ptr<ZebraPrinter> released = zebra;
        zebra.reset();  // handlers still pending hold what they need
        ASSERT_TRUE(eventually([&] { return released.expired(); }, std::chrono::seconds(30)))
            << "the last pending handler lets go of the driver";
        EXPECT_EQ(own.statuses().size(), before);
    }
}

}  // namespace
}  // namespace vexo::test
