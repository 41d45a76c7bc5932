// The FINS device against the FINS simulator on loopback: word layout of the items,
// reads and writes, refused addresses, end codes, and PLCs that break off, never
// answer or cannot be reached at all.
#include "machines/FinsDevice.h"

#include <gtest/gtest.h>

#include "PlcTestSupport.h"
#include "machines/DeviceSettings.h"
#include "machines/fins/FinsSimulator.h"

using namespace vexo;
using namespace vexo::testing;
using Words = std::vector<uint16_t>;
using Bytes = std::vector<uint8_t>;

// An image holds an item's bytes with the low byte first. Order 1 takes the low word first, order
// 0 the high word first; for WORD and ARRAY, order 0 swaps the two bytes of each word instead.
TEST(FinsImages, WordsToImagesAndBack) {
    const uint16_t w[] = {4464, 1, 7, 0x0201, 0xFFFE};
    struct Case {
        int type, order, count;
        size_t offset;
        Bytes image;
    } cases[] = {
        {DWORD, 1, 1, 0, {0x70, 0x11, 0x01, 0x00}},  // D101 x 65536 + D100 = 70000
        {DWORD, 0, 1, 0, {0x01, 0x00, 0x70, 0x11}},  // D100 x 65536 + D101 = 292552705
        {WORD, 1, 1, 2, {0x07, 0x00}},
        {WORD, 0, 1, 2, {0x00, 0x07}},               // 1792
        {BOOL, 1, 1, 3, {0x01}},
        {ARRAY, 1, 2, 3, {0x01, 0x02, 0xFE, 0xFF}},  // the item's own words
        {ARRAY, 0, 2, 3, {0x02, 0x01, 0xFF, 0xFE}},
        {DWORD, 1, 1, 4, {}},                        // would run past the block
        {INT32, 1, 1, 0, {}},
        {STRING, 1, 4, 0, {}},
    };
    for (const auto& c : cases) {
        // The length 5 and the offset both count words, not bytes. A DWORD at offset 4 would need
        // words 4 and 5 of a block that ends at word 4, hence the empty image.
        auto image = FinsDevice::imageFromWords(c.type, c.order, c.count, w, 5, c.offset);
        EXPECT_EQ(image, c.image) << c.type << "/" << c.order;
        // An empty image marks an item that cannot be converted, by type or by range, so there is
        // nothing to send back.
        if (image.empty()) continue;
        // Written back unchanged, the words are the ones read (also a WORD with LSB).
        Words back = FinsDevice::wordsFromImage(c.type, c.order, c.count, image);
        Words read(w + c.offset, w + c.offset + back.size());
        // These types keep only the low byte of their word: 0x0201 is read as 0x01 and goes back
        // as 0x0001, so the high byte is dropped from the expected value.
        if (c.type == BOOL || c.type == BYTE) read[0] &= 0xFF;
        EXPECT_EQ(back, read) << c.type << "/" << c.order;
    }
    // 70000 is 0x00011170, which splits into low word 0x1170 = 4464 and high word 1; the order
    // decides which of them comes first.
    EXPECT_EQ(FinsDevice::wordsFromImage(DWORD, 1, 1, {0x70, 0x11, 0x01, 0x00}), (Words{4464, 1}));
    EXPECT_EQ(FinsDevice::wordsFromImage(DWORD, 0, 1, {0x70, 0x11, 0x01, 0x00}), (Words{1, 4464}));
    EXPECT_EQ(FinsDevice::wordsFromImage(INT, 1, 1, {0xFE, 0xFF}), Words{65534});
    EXPECT_EQ(FinsDevice::wordsFromImage(TIME, 1, 1, {0x10, 0x27, 0x00, 0x00}), (Words{10000, 0}));
    // A BOOL image of 3 is written as 1, so the PLC word holds a plain 0 or 1.
    EXPECT_EQ(FinsDevice::wordsFromImage(BOOL, 1, 1, {0x03}), Words{1});
    EXPECT_EQ(FinsDevice::wordsFromImage(DWORD, 1, 1, {}), (Words{0, 0})) << "never read: zeros";
    // The span is in words: words per element times count, so two DWORDs take 2 x 2 = 4.
    EXPECT_EQ(FinsDevice::itemSpan(WORD, 3), 3);
    EXPECT_EQ(FinsDevice::itemSpan(DWORD, 2), 4);
}

// params() keeps the port as configured, with 0 when the key is missing, and effectivePort()
// replaces 0 or a negative value by 9600. Code that opens a connection therefore needs the
// effective port.
TEST(FinsParams, KeysAndDefaultPort) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> keys;
        std::string ip;
        int port, effective;
    } cases[] = {
        {{{"IP", "10.0.0.9"}}, "10.0.0.9", 0, 9600},
        {{{"IP", "plc"}, {"PORT", "9601"}}, "plc", 9601, 9601},
        {{{"IP", "plc"}, {"PORT", "-1"}}, "plc", -1, 9600},
    };
    for (const auto& c : cases) {
        DeviceSettings s;
        for (const auto& [k, v] : c.keys) s.add(k, v);
        FinsDevice d("070", FinsParams::fromSettings(s));
        EXPECT_EQ(d.params().ip, c.ip);
        EXPECT_EQ(d.params().port, c.port);
        EXPECT_EQ(d.effectivePort(), c.effective);
    }
}

namespace {

class FinsDeviceTest : public PlcDeviceTest {
protected:
    // The base fixture is set up first, and the simulator has to be running before the device is
    // made because start() supplies the port.
    void SetUp() override {
        PlcDeviceTest::SetUp();
        port = sim.start();
        device = makeDevice(port);
    }
    // Takes the port so that a test can build a second device with the same id against the same
    // simulator.
    std::shared_ptr<FinsDevice> makeDevice(int p) {
        return makeConnector<FinsDevice>("070", FinsParams{"127.0.0.1", p});
    }

    fins::Simulator sim;
    int port = 0;
    std::shared_ptr<FinsDevice> device;
};

}  // namespace

TEST_F(FinsDeviceTest, ReadsWordsIntoItemsAndWritesThemBackUnchanged) {
    sim.setNode(5);  // not the node 10 a fixed setting would assume
    sim.setWords("D100", {4464, 1, 7, 8, 9, 0x1234});
    // Items lie one after another from D100: D takes D100 and D101, W D102, C with count 2 D103
    // and D104, and L D105. That makes the six words checked below. L has order 0, so its bytes
    // are swapped on the way in and again on the way out.
    auto b = makeBlock(device, "F1", "D100",
                       {{"D", DWORD}, {"W", WORD}, {"C", WORD, 1, 2}, {"L", WORD, 0}}, true);
    ConfigManager::getInstance()->setMode(1);
    ASSERT_EQ(b->getSize(), 6);
    device->pollOnce({b});
    ASSERT_TRUE(device->isConnected());
    EXPECT_EQ(b->getData("D")->getDWord(), 70000u);
    EXPECT_EQ(b->getData("W")->getWord(), 7);
    EXPECT_EQ(b->getData("C")->getWord(), 8);
    EXPECT_EQ(b->getData("L")->getWord(), 0x3412);
    EXPECT_TRUE(b->isModified());
    EXPECT_EQ(device->getChangedBlocks().size(), 1u);

    // An unchanged round trip leaves the PLC as it was.
    EXPECT_EQ(device->writeRegisters(b), 0);
    EXPECT_EQ(sim.words("D100", 6), (Words{4464, 1, 7, 8, 9, 0x1234}));
    EXPECT_FALSE(b->isModified());

    // 70001 is 1 x 65536 + 4465, so only the low word at D100 changes.
    b->getData("D")->setDWord(70001);
    b->getData("L")->setWord(0x3412 + 1);
    EXPECT_EQ(device->writeRegisters(b), 0);
    // The second word of the count-2 item is built by no one and not written.
    sim.setWords("D104", {99});
    // Changing W gives the second write a new value for D102, while the 99 just placed at D104 has
    // to survive it.
    b->getData("W")->setWord(3);
    EXPECT_EQ(device->writeRegisters(b), 0);
    EXPECT_EQ(sim.words("D100", 6), (Words{4465, 1, 3, 8, 99, 0x1334}));  // LSB: 0x3413 swapped
}

TEST_F(FinsDeviceTest, AddressesAreCheckedBeforeAnyRequest) {
    auto bad = makeBlock(device, "F1", "X100", {{"W", WORD}});
    // A DWORD needs two words, so it would reach D32768 although its start address is valid.
    auto beyond = makeBlock(device, "F2", "D32767", {{"D", DWORD}});
    auto good = makeBlock(device, "F3", "W20", {{"W", WORD}});
    sim.setWords("W20", {42});
    device->pollOnce({bad, beyond, good});
    device->pollOnce({bad, beyond, good});
    EXPECT_TRUE(device->isConnected());
    EXPECT_EQ(good->getData("W")->getWord(), 42);
    // Two polls of one valid block give two frames. The refused blocks add none, and they do not
    // stop the blocks after them from being read.
    EXPECT_EQ(sim.frames(), 2) << "only the good block was asked for";
    EXPECT_NE(device->getLastError().find("FINS Reading error to DBD32767 Result code: address range exceeded"),
              std::string::npos);
    // A refused address is kept in getLastError() but is not a change of state, so the queue holds
    // just the report of the connection.
    EXPECT_EQ(devstats("070"), (std::vector<std::pair<std::string, std::string>>{{"1", ""}}));

    // The block was made read-only, so it is made writable and marked modified first. The failed
    // write must leave the mark standing, otherwise the pending value would be lost.
    bad->setWritable(1);
    bad->setModified();
    EXPECT_EQ(device->writeRegisters(bad), 1);
    EXPECT_TRUE(bad->isModified());
    EXPECT_EQ(sim.writeFrames(), 0);
}

// Neither STRING nor INT32 can be turned into words here, so no request can be built. Returning 1
// and keeping the modified mark stops the caller from taking the values as written.
TEST_F(FinsDeviceTest, ABlockWithNothingToWriteIsAFailure) {
    auto b = makeBlock(device, "F1", "D0", {{"S", STRING, 1, 4}, {"N", INT32}}, true);
    // An empty poll still connects, which gives the write a live link without reading the block.
    device->pollOnce({});
    ASSERT_TRUE(device->isConnected());
    b->setModified();
    EXPECT_EQ(device->writeRegisters(b), 1);
    EXPECT_TRUE(b->isModified());
    EXPECT_EQ(sim.writeFrames(), 0);
}

TEST_F(FinsDeviceTest, EndCodesRefuseTheBlockAndKeepTheLink) {
    auto b = makeBlock(device, "F1", "D0", {{"W", WORD}}, true);
    device->pollOnce({b});
    ASSERT_TRUE(device->isConnected());
    sim.setBehaviour(fins::Simulator::Behaviour::EndCode, 0x2101);
    b->getData("W")->setWord(1);
    b->setModified();
    EXPECT_EQ(device->writeRegisters(b), 1);
    EXPECT_TRUE(b->isModified());
    EXPECT_TRUE(device->isConnected());
    // A refused write is reported through its return value alone; the refused read further down is
    // what fills the last error.
    EXPECT_EQ(device->getLastError(), "");
    sim.setBehaviour(fins::Simulator::Behaviour::EndCode, 0x1103);
    ConfigManager::getInstance()->setMode(1);
    device->pollOnce({b});
    EXPECT_TRUE(device->isConnected());
    EXPECT_EQ(device->getLastError(), "FINS Reading error to DBD0 Result code: end code 0x1103: address range error");
}

TEST_F(FinsDeviceTest, BrokenOrSilentPlcDropsTheLinkOnceAndReconnects) {
    for (auto behaviour : {fins::Simulator::Behaviour::CloseMidFrame, fins::Simulator::Behaviour::Silent}) {
        // Drops the reports of the previous round, so that exactly two states, connected and then
        // lost, are expected in each round.
        q.clear();
        sim.setBehaviour(fins::Simulator::Behaviour::Normal);
        // A new device starts with no connection and no reported state, independent of how the
        // previous round ended.
        device = makeDevice(port);
        auto b = makeBlock(device, "F1", "D0", {{"W", WORD}});
        device->pollOnce({b});
        ASSERT_TRUE(device->isConnected());
        sim.setBehaviour(behaviour);
        device->pollOnce({b});
        EXPECT_FALSE(device->isConnected());
        auto states = devstats("070");
        ASSERT_EQ(states.size(), 2u);
        EXPECT_EQ(states[0].first, "1");
        EXPECT_EQ(states[1].first, "0");
        // Only the start of the text is compared, since the result after the colon depends on
        // which way the PLC failed.
        EXPECT_EQ(states[1].second.rfind("FINS Reading error to DBD0 Result code: ", 0), 0u) << states[1].second;
        sim.setBehaviour(fins::Simulator::Behaviour::Normal);
        device->pollOnce({b});
        EXPECT_TRUE(device->isConnected());
        // The next round adds a block under the same id F1, so this one is removed first.
        DataManager::getInstance()->clearDataBlocks();
    }
}

TEST_F(FinsDeviceTest, UnreachableFromTheStartIsReportedOnce) {
    sim.stop();
    auto b = makeBlock(device, "F1", "D0", {{"W", WORD}});
    device->pollOnce({b});
    // The second failed attempt must not queue another report; devstats() below expects a single
    // "0" with the reason.
    device->pollOnce({b});
    EXPECT_FALSE(device->isConnected());
    // The port is taken from the running simulator, and the two blanks after "to" are part of the
    // device's text.
    const std::string text = "FINS connection failed to  127.0.0.1:" + std::to_string(port) +
                             " Error: connection failed: Connection refused";
    EXPECT_EQ(devstats("070"), (std::vector<std::pair<std::string, std::string>>{{"0", text}}));
    sim.start(port);
    device->pollOnce({b});
    EXPECT_TRUE(device->isConnected());
}

TEST_F(FinsDeviceTest, DeviceThreadPollsBesideWritesAndIsReplacedWhileRunning) {
    sim.setWords("D100", {42});
    auto read = makeBlock(device, "F1", "D100", {{"W", WORD}});
    auto write = makeBlock(device, "F2", "D200", {{"X", WORD}}, true);
    // Hands the shared routine the running device, a replacement with the same id and port, and
    // the value 42 expected at D100. The lambda reads D200 straight from the simulator, so a write
    // is confirmed on the PLC side and not from the block's own copy. The two blocks use separate
    // words, so writing one cannot alter what the other reads.
    pollsInItsThreadBesideWritesAndIsReplaced("070", device, makeDevice(port), read, 42, write,
                                              [&] { return sim.words("D200", 1).at(0); });
}
