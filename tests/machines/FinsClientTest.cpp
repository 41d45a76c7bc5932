// The FINS/TCP client against the FINS simulator on loopback: address parsing, the
// handshake's node numbers, split transfers, end codes, and PLCs that break off,
// never answer or refuse the connection.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "machines/fins/FinsClient.h"
#include "machines/fins/FinsProtocol.h"
#include "machines/fins/FinsSimulator.h"

namespace vexo::fins {
namespace {

// The name is matched without regard to case, since "d32767" and "em2_7" pass, and it comes back
// in one spelling: DM7 reports area "D" and em2_7 reports "E2". For the banked areas the
// hexadecimal bank digit is added to 0xA0, so EC_5 gives 0xAC and word 5.
TEST(FinsAddress, AcceptsTheWordAreas) {
    struct Case {
        const char* text;
        uint8_t code;
        uint32_t word;
        const char* area;
    } cases[] = {
        {"D100", 0x82, 100, "D"},   {"DM7", 0x82, 7, "D"},       {"d32767", 0x82, 32767, "D"},
        {"CIO5", 0xB0, 5, "CIO"},   {"W20", 0xB1, 20, "W"},      {"H3", 0xB2, 3, "H"},
        {"A448", 0xB3, 448, "A"},   {"E0_100", 0xA0, 100, "E0"}, {"EC_5", 0xAC, 5, "EC"},
        {"em2_7", 0xA2, 7, "E2"},   {"W511", 0xB1, 511, "W"},
    };
    for (const auto& c : cases) {
        auto a = parseAddress(c.text);
        ASSERT_TRUE(a) << c.text;
        EXPECT_EQ(a->areaCode, c.code) << c.text;
        EXPECT_EQ(a->word, c.word) << c.text;
        EXPECT_EQ(a->area, c.area) << c.text;
    }
}

TEST(FinsAddress, RefusesAnythingElseWithAReason) {
    // D32768 and W512 lie one word past addresses accepted in the test above, so the limits are
    // checked from both sides. E0100 fails because the underscore between bank and word is
    // required, and E_5 because the bank is missing.
    for (const char* text : {"", "X100", "D", "D-1", "D100.2", "D 100", "1234", "E_5", "ED_5", "E0_", "E0100",
                             "D32768", "W512", "CIO6144", "A960", "D123456", "T5", "DB1"}) {
        // Declared inside the loop so that a reason left by an earlier text cannot satisfy the
        // check for this one.
        std::string why;
        EXPECT_FALSE(parseAddress(text, &why)) << text;
        EXPECT_FALSE(why.empty()) << text;
    }
}

// The last word touched is start + count - 1. W500 with 12 words ends at W511 and passes, while 13
// words would reach W512. A count of zero has its own status instead of passing as an empty
// transfer.
TEST(FinsAddress, RangeOfAddressPlusCount) {
    struct Case {
        const char* text;
        size_t count;
        int status;
    } cases[] = {
        {"D32767", 1, kOk}, {"D32767", 2, kAddressRange}, {"W500", 12, kOk}, {"W500", 13, kAddressRange},
        {"D0", 32768, kOk}, {"D0", 32769, kAddressRange}, {"D0", 0, kNoWords},
    };
    for (const auto& c : cases) {
        std::string why;
        // The parse result is dereferenced unchecked, so a text added to the table must be a valid
        // address; only the count may take it out of range.
        EXPECT_EQ(checkRange(*parseAddress(c.text), c.count, &why), c.status) << c.text << " " << c.count;
        EXPECT_EQ(why.empty(), c.status == kOk);
    }
}

TEST(FinsReply, RefusesRepliesThatDoNotAnswerTheRequest) {
    FrameHeader request;
    request.da1 = 1;
    request.sa1 = 2;
    request.sid = 9;
    // Builds a valid 16-byte reply: 10 header bytes, command 01 01, a two-byte end code of zero
    // and one data word with its high byte first. Each case starts from a fresh copy, so exactly
    // one byte differs from a reply known to parse.
    auto good = [&] {
        std::vector<uint8_t> f;
        putFrameHeader(f, replyHeader(request));
        f.insert(f.end(), {0x01, 0x01, 0x00, 0x00, 0x12, 0x34});
        return f;
    };
    uint16_t word = 0;
    auto f = good();
    EXPECT_EQ(parseReadReply(f.data(), f.size(), request, &word, 1), kOk);
    EXPECT_EQ(word, 0x1234);

    struct Case {
        size_t index;
        uint8_t value;
        int status;
    } cases[] = {
        {9, 8, kBadReply},          // another SID
        {0, 0x80, kBadReply},       // a command, not a response
        {7, 5, kBadReply},          // answered by another node
        {11, 0x02, kBadReply},      // another command code
        {12, 0x11, kEndCode + 0x1100},
        {13, 0xC0, kOk},            // CPU error flags alone
    };
    // Index 12 is the high byte of the end code, so 0x11 there yields kEndCode + 0x1100. Index 13
    // is the low byte, whose two top bits are masked off: 0xC0 still counts as success.
    for (const auto& c : cases) {
        f = good();
        f[c.index] = c.value;
        EXPECT_EQ(parseReadReply(f.data(), f.size(), request, &word, 1), c.status) << c.index;
    }
    f = good();
    EXPECT_EQ(parseReadReply(f.data(), f.size(), request, &word, 2), kBadReply);  // too few words
    // Tries lengths 0 to 13. The end code is complete only at 14 bytes, so each of these prefixes
    // stops before the result of the request is known.
    for (size_t n = 0; n < f.size() - 2; ++n)
        EXPECT_NE(parseReadReply(f.data(), n, request, &word, 1), kOk) << n;
}

class FinsClientTest : public ::testing::Test {
protected:
    // Only the simulator starts here. Tests connect themselves, which lets them set a node number
    // or a behaviour before the handshake.
    void SetUp() override { port = sim.start(); }
    // One value serves as both connect and response timeout; tests that wait for a peer to stay
    // quiet pass 300 ms to keep the wait short.
    int connect(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
        ClientOptions o;
        o.connectTimeout = timeout;
        o.responseTimeout = timeout;
        return client.connect("127.0.0.1", static_cast<uint16_t>(port), o);
    }
    Simulator sim;
    Client client;
    int port = 0;
};

TEST_F(FinsClientTest, NodesComeFromTheHandshake) {
    // Must come before connect(), because the client learns the remote node during the handshake.
    sim.setNode(7);
    ASSERT_EQ(connect(), kOk);
    EXPECT_EQ(client.remoteNode(), 7);
    EXPECT_NE(client.localNode(), 0);
    sim.setWords("D100", {4464, 1, 7});
    std::vector<uint16_t> words;
    ASSERT_EQ(client.readWords("D100", words, 3), kOk);
    EXPECT_EQ(words, (std::vector<uint16_t>{4464, 1, 7}));
}

TEST_F(FinsClientTest, LongTransfersAreSplitAndLandInEveryArea) {
    ASSERT_EQ(connect(), kOk);
    std::vector<uint16_t> big(10000);
    // The values wrap past 65535 but stay distinct, because 7 is odd and there are fewer than
    // 65536 of them. A chunk written to the wrong place or sent twice therefore shows up in the
    // comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint16_t>(i * 7 + 1);
    ASSERT_EQ(client.writeWords("D100", big), kOk);
    // A write frame carries at most 269 words, so the count is rounded up: 37 full frames hold
    // 9953 words and a 38th takes the remaining 47.
    EXPECT_EQ(sim.writeFrames(), (10000 + 268) / 269);
    EXPECT_EQ(sim.words("D100", big.size()), big);
    std::vector<uint16_t> back;
    ASSERT_EQ(client.readWords("D100", back, big.size()), kOk);
    EXPECT_EQ(back, big);

    for (const char* a : {"CIO5", "W20", "H3", "A448", "E0_100", "EC_5"}) {
        ASSERT_EQ(client.writeWords(a, {11, 22}), kOk) << a;
        EXPECT_EQ(sim.words(a, 2), (std::vector<uint16_t>{11, 22})) << a;
    }
    EXPECT_EQ(sim.words("E1_100", 2), (std::vector<uint16_t>{0, 0}));  // banks stay apart
}

TEST_F(FinsClientTest, BadAddressesAreRefusedBeforeAnyRequest) {
    ASSERT_EQ(connect(), kOk);
    std::vector<uint16_t> words;
    // Taken after connecting, so the comparison below covers just the refused calls.
    long before = sim.frames();
    EXPECT_EQ(client.readWords("X100", words, 1), kBadAddress);
    EXPECT_EQ(client.readWords("D32760", words, 10), kAddressRange);
    EXPECT_NE(client.describe(kAddressRange).find("pass the end of the area"), std::string::npos);
    EXPECT_EQ(client.writeWords("W511", {1, 2}), kAddressRange);
    EXPECT_EQ(client.writeWords("D0", {}), kNoWords);
    EXPECT_EQ(sim.frames(), before);
    EXPECT_TRUE(client.isOpen());
}

TEST_F(FinsClientTest, EndCodesAreTextsAndKeepTheConnection) {
    ASSERT_EQ(connect(), kOk);
    // The code is added to kEndCode to form the status, which lets describe() recover both the
    // number and its text from the status alone.
    sim.setBehaviour(Simulator::Behaviour::EndCode, 0x2101);
    std::vector<uint16_t> words;
    int rc = client.writeWords("D0", {1});
    EXPECT_EQ(rc, kEndCode + 0x2101);
    EXPECT_EQ(client.describe(rc), "end code 0x2101: read-only");
    EXPECT_TRUE(client.isOpen());
    sim.setBehaviour(Simulator::Behaviour::Normal);
    // Reads without reconnecting: a refused request must leave the stream usable for the next one.
    EXPECT_EQ(client.readWords("D0", words, 1), kOk);
}

TEST_F(FinsClientTest, BrokenOrDeadPeersCloseTheConnection) {
    struct Case {
        Simulator::Behaviour behaviour;
        int status;
    } cases[] = {
        {Simulator::Behaviour::CloseMidFrame, kPeerClosed},
        {Simulator::Behaviour::Silent, kTimeout},
    };
    for (const auto& c : cases) {
        // The previous case left the simulator misbehaving, and the handshake has to succeed
        // before the failure can be provoked in a read.
        sim.setBehaviour(Simulator::Behaviour::Normal);
        ASSERT_EQ(connect(std::chrono::milliseconds(300)), kOk);
        sim.setBehaviour(c.behaviour);
        std::vector<uint16_t> words;
        EXPECT_EQ(client.readWords("D0", words, 50), c.status);
        EXPECT_FALSE(client.isOpen());
        // After a failure the client does not reconnect by itself; a further call reports
        // kNotConnected until connect() is called again.
        EXPECT_EQ(client.readWords("D0", words, 1), kNotConnected);
    }
    // Set before connecting, so here it is the handshake that goes unanswered and connect() itself
    // must time out and leave the client closed.
    sim.setBehaviour(Simulator::Behaviour::Mute);
    EXPECT_EQ(connect(std::chrono::milliseconds(300)), kTimeout);
    EXPECT_FALSE(client.isOpen());
}

TEST_F(FinsClientTest, RefusedConnectionGivesTheSystemReason) {
    sim.stop();
    EXPECT_EQ(connect(), kConnectFailed);
    EXPECT_EQ(client.describe(kConnectFailed), "connection failed: Connection refused");
    // Restarts on the same port because connect() in the fixture keeps using the stored number.
    sim.start(port);
    EXPECT_EQ(connect(), kOk);
}

}  // namespace
}  // namespace vexo::fins
