// The S7 device against Snap7's own server on loopback: every area read into items
// and written back, refused requests, a server that stops and comes back, and a PLC
// that cannot be reached at all.
#include "machines/SiemensS7Device.h"

#include <gtest/gtest.h>

#include "PlcTestSupport.h"
#include "S7TestServer.h"
#include "machines/DeviceSettings.h"

using namespace vexo;
using namespace vexo::testing;
using Bytes = std::vector<uint8_t>;

TEST(S7Params, KeysReachTheParams) {
    DeviceSettings s;
    for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"IP", "10.1.1.2"}, {"RACK", "1"}, {"SLOT", "2"}, {"PORT", "1102"}})
        s.add(k, v);
    SiemensS7Device d("080", S7Params::fromSettings(s));
    EXPECT_EQ(d.params().ip, "10.1.1.2");
    EXPECT_EQ(d.params().rack, 1);
    EXPECT_EQ(d.params().slot, 2);
    EXPECT_EQ(d.effectivePort(), 1102);
    // With no port set the device falls back to 102, the standard port of the S7 protocol.
    EXPECT_EQ(SiemensS7Device("081", S7Params{}).effectivePort(), 102);
}

namespace {

// Each test gets its own server and buffers, filled before the server starts, so no client can see
// them half written.
class S7DeviceTest : public PlcDeviceTest {
protected:
    void SetUp() override {
        PlcDeviceTest::SetUp();
        // Twelve packed bytes: word 0x002A = 42 at 0, double word 0x00011170 = 70000 at 2, a
        // string at 6 (maximum length 3, current length 2, two characters, one unused byte) and a
        // byte at 11.
        const Bytes db5 = {0x00, 0x2A, 0x00, 0x01, 0x11, 0x70, 3, 2, 'a', 'b', 0, 0x09};
        std::copy(db5.begin(), db5.end(), server.area(S7TestServer::DB, 5).begin());
        server.area(S7TestServer::DB, 1234)[0] = 0x77;
        // Registered here, zero-filled, because the server refuses data block numbers it was not
        // given; the write tests use it.
        server.area(S7TestServer::DB, 3);
        server.area(S7TestServer::MK)[20] = 0x5A;
        server.area(S7TestServer::PE)[0] = 0x81;
        server.area(S7TestServer::PA)[4] = 0x18;
        auto& tm = server.area(S7TestServer::TM);
        // Two bytes per timer, high byte first: timer 0 is 0x1234, timer 1 is 0x5678.
        tm[0] = 0x12, tm[1] = 0x34, tm[2] = 0x56, tm[3] = 0x78;
        auto& ct = server.area(S7TestServer::CT);
        // Counter 0 holds 9 high byte first; counter 1 holds 01 00, which is 1 only when read low
        // byte first.
        ct[0] = 0x00, ct[1] = 0x09, ct[2] = 0x01, ct[3] = 0x00;
        // The port is kept so that a test can restart the server where the device expects it.
        port = server.start();
        device = makeDevice(port);
    }
    std::shared_ptr<SiemensS7Device> makeDevice(int p) {
        return makeConnector<SiemensS7Device>("080", S7Params{{"127.0.0.1", p}, 0, 2});
    }

    // Declared before the device, so the fixture lets go of its device before the server is
    // stopped and its buffers are freed.
    S7TestServer server;
    int port = 0;
    std::shared_ptr<SiemensS7Device> device;
};

}  // namespace

TEST_F(S7DeviceTest, EveryAreaIsReadIntoItsItems) {
    // The items carry no offsets: each starts where the one before it ends, so B reaches byte 11
    // only if the string takes its two length bytes plus all 3 characters.
    auto db5 = makeBlock(device, "S1", "DB5", {{"W", WORD}, {"D", DWORD}, {"S", STRING, 1, 3}, {"B", BYTE}});
    // The third field 0 takes the low byte first: 00 2A becomes 0x2A00 = 10752, and 00 01 11 70
    // becomes 0x70110100 = 1880162560.
    auto lsb = makeBlock(device, "S2", "DB5", {{"W", WORD, 0}, {"D", DWORD, 0}});
    auto whole = makeBlock(device, "S3", "1234", {{"B", BYTE}});
    auto mk = makeBlock(device, "S4", "MB20", {{"B", BYTE}});
    auto pe = makeBlock(device, "S5", "EB0", {{"B", BYTE}});
    auto pa = makeBlock(device, "S6", "AB4", {{"B", BYTE}});
    auto tm = makeBlock(device, "S7", "TM0", {{"T0", WORD}, {"T1", WORD}});
    auto ct = makeBlock(device, "S8", "CT0", {{"C0", WORD}, {"C1", WORD, 0}});
    device->pollOnce({db5, lsb, whole, mk, pe, pa, tm, ct});
    ASSERT_TRUE(device->isConnected());
    EXPECT_EQ(db5->getData("W")->getWord(), 42);
    EXPECT_EQ(db5->getData("D")->getDWord(), 70000u);
    // Only the current length counts: the length bytes and the unused third character are left
    // out.
    EXPECT_EQ(db5->getData("S")->getRaw(), (Bytes{'a', 'b'}));
    EXPECT_EQ(db5->getData("B")->getByte(), 0x09);
    EXPECT_EQ(lsb->getData("W")->getWord(), 10752);
    EXPECT_EQ(lsb->getData("D")->getDWord(), 1880162560u);
    EXPECT_EQ(whole->getData("B")->getByte(), 0x77) << "1234 is data block 1234";
    EXPECT_EQ(mk->getData("B")->getByte(), 0x5A);
    EXPECT_EQ(pe->getData("B")->getByte(), 0x81);
    EXPECT_EQ(pa->getData("B")->getByte(), 0x18);
    EXPECT_EQ(tm->getData("T0")->getWord(), 0x1234);
    EXPECT_EQ(tm->getData("T1")->getWord(), 0x5678);
    EXPECT_EQ(ct->getData("C0")->getWord(), 9);
    EXPECT_EQ(ct->getData("C1")->getWord(), 1);
    // Blocks count separately, even the two that read the same DB5 bytes.
    EXPECT_EQ(device->getChangedBlocks().size(), 8u);
}

TEST_F(S7DeviceTest, WritesLandWhereTheReadTakesThem) {
    ConfigManager::getInstance()->setMode(1);
    auto db3 = makeBlock(device, "S1", "DB3", {{"X", BOOL}, {"D", DATE}, {"T", TIME}}, true);
    db3->getData("X")->setRaw({0x01});
    // Raw item bytes are low byte first; the server must receive 12 34.
    db3->getData("D")->setRaw({0x34, 0x12});
    db3->getData("T")->setRaw({0x01, 0x00, 0x00, 0x00});
    // Nothing to read: this pass only has the link up before the write.
    device->pollOnce({});
    ASSERT_TRUE(device->isConnected());
    db3->setModified();
    EXPECT_EQ(device->writeRegisters(db3), 0);
    EXPECT_FALSE(db3->isModified());
    auto& b3 = server.area(S7TestServer::DB, 3);
    // Packed without alignment: X at byte 0, D at 1 and 2, T at 3 to 6 with its 1 last. Byte 7
    // lies past the block and stays zero.
    EXPECT_EQ(Bytes(b3.begin(), b3.begin() + 8), (Bytes{0x01, 0x12, 0x34, 0x00, 0x00, 0x00, 0x01, 0x00}));

    // Read back and written unchanged, DB5 stays as it was (INT and STRING included).
    auto db5 = makeBlock(device, "S2", "DB5", {{"I", INT}, {"D", DWORD}, {"S", STRING, 1, 3}, {"B", BYTE}}, true);
    // A copy, because area() returns the live buffer, which would always equal itself.
    Bytes before(server.area(S7TestServer::DB, 5));
    // The read must come first, or the write would send the items' initial values. The comparison
    // then also covers the string's length bytes and its unused byte.
    device->pollOnce({db5});
    EXPECT_EQ(device->writeRegisters(db5), 0);
    EXPECT_EQ(server.area(S7TestServer::DB, 5), before);

    // Byte 0 of the merkers and timer 0 exist; data block 0 does not.
    auto mb0 = makeBlock(device, "S3", "MB0", {{"B", BYTE}}, true);
    mb0->getData("B")->setByte(0x66);
    EXPECT_EQ(device->writeRegisters(mb0), 0);
    EXPECT_EQ(server.area(S7TestServer::MK)[0], 0x66);
    auto tm0 = makeBlock(device, "S4", "TM0", {{"T", WORD}}, true);
    tm0->getData("T")->setWord(0x0102);
    EXPECT_EQ(device->writeRegisters(tm0), 0);
    EXPECT_EQ(server.area(S7TestServer::TM)[0], 0x01);
    EXPECT_EQ(server.area(S7TestServer::TM)[1], 0x02);
    EXPECT_EQ(server.area(S7TestServer::TM)[2], 0x56) << "the next timer is left alone";

    auto db0 = makeBlock(device, "S5", "DB0", {{"B", BYTE}}, true);
    db0->setModified();
    // A refused write returns 1 and keeps the modified mark, which a successful one clears; the
    // link stays up.
    EXPECT_EQ(device->writeRegisters(db0), 1);
    EXPECT_TRUE(db0->isModified());
    EXPECT_TRUE(device->isConnected());
    bool found = false;
    for (const auto& m : q.messages("DEBUG")) found = found || m.find(";080;") != std::string::npos;
    EXPECT_TRUE(found);
}

TEST_F(S7DeviceTest, RefusedBlocksKeepTheLink) {
    // DB77 is a well-formed address the server does not have, while DBX has no block number. The
    // good block comes last, to show that neither ends the pass.
    auto missing = makeBlock(device, "S1", "DB77", {{"W", WORD}});
    auto bad = makeBlock(device, "S2", "DBX", {{"W", WORD}});
    auto good = makeBlock(device, "S3", "DB5", {{"W", WORD}});
    device->pollOnce({missing, bad, good});
    EXPECT_TRUE(device->isConnected());
    EXPECT_EQ(good->getData("W")->getWord(), 42);
    // rfind with position 0 is a prefix test, so the result code itself is left open.
    EXPECT_EQ(device->getLastError().rfind("S7 Reading error to DBX Result code: ", 0), 0u);
    // One row for the connection and none for the refused blocks.
    EXPECT_EQ(devstats("080"), (std::vector<std::pair<std::string, std::string>>{{"1", ""}}));
}

TEST_F(S7DeviceTest, ServerStoppedAndStartedAgain) {
    auto b = makeBlock(device, "S1", "DB5", {{"W", WORD}});
    device->pollOnce({b});
    ASSERT_TRUE(device->isConnected());
    server.stop();
    device->pollOnce({b});
    EXPECT_FALSE(device->isConnected());
    // Changed while the link is down, so the 43 expected below can only come from a fresh read and
    // not from the old 42.
    server.area(S7TestServer::DB, 5)[1] = 0x2B;
    // The same port is passed because the device keeps its own; without it start() would pick a
    // new one. The registered buffers survive the stop.
    server.start(port);
    device->pollOnce({b});
    EXPECT_TRUE(device->isConnected());
    EXPECT_EQ(b->getData("W")->getWord(), 43);
}

TEST_F(S7DeviceTest, UnreachableFromTheStartIsReportedOnce) {
    server.stop();
    auto b = makeBlock(device, "S1", "DB5", {{"W", WORD}});
    device->pollOnce({b});
    // The second failed attempt must not add another row.
    device->pollOnce({b});
    EXPECT_FALSE(device->isConnected());
    // The text is compared exactly, including the two spaces before the address.
    EXPECT_EQ(devstats("080"), (std::vector<std::pair<std::string, std::string>>{
                                   {"0", "Siemens S7 connection failed to  127.0.0.1:" + std::to_string(port) +
                                             " Error: 1"}}));
}

TEST_F(S7DeviceTest, DeviceThreadPollsBesideWritesAndIsReplacedWhileRunning) {
    auto read = makeBlock(device, "S1", "DB5", {{"W", WORD}});
    auto write = makeBlock(device, "S2", "DB3", {{"X", WORD}}, true);
    auto atPeer = [&] {
        // The server thread writes the buffer under the area's lock.
        Srv_LockArea(server.handle(), S7TestServer::DB, 3);
        // SetUp has already registered DB3, so this only looks the buffer up and registers nothing
        // on the running server.
        const auto& b3 = server.area(S7TestServer::DB, 3);
        // The word was sent high byte first; it is copied out before the lock is released.
        const uint16_t v = static_cast<uint16_t>(b3[0] << 8 | b3[1]);
        Srv_UnlockArea(server.handle(), S7TestServer::DB, 3);
        return v;
    };
    // 42 is the first word of DB5. The replacement has the same identifier and port as the device
    // it takes over from.
    pollsInItsThreadBesideWritesAndIsReplaced("080", device, makeDevice(port), read, 42, write, atPeer);
}
