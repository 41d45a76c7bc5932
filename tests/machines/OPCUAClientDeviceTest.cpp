// The OPC UA client device against an open62541 server started by the test: items of
// every type read and written, missing and mistyped variables, blocks of more than 255
// items, two blocks with the same `db` text, a server that stops and comes back, and
// one that cannot be reached at all.
#include "machines/OPCUAClientDevice.h"

#include <gtest/gtest.h>

#include "PlcTestSupport.h"
#include "UaTestServer.h"
#include "machines/DeviceSettings.h"
#include "support/LogCapture.h"

using namespace vexo;
using namespace vexo::testing;
using vexo::test::LogCapture;
using Bytes = std::vector<uint8_t>;

namespace {

// One server lives for the whole suite and keeps what is written to it, while each test gets a
// device of its own. A new test that writes should take variables whose first value no other test
// relies on.
class OPCUAClientDeviceTest : public PlcDeviceTest {
protected:
    static void SetUpTestSuite() {
        server = new UaTestServer;
        server->add<UA_Boolean>("B", &UA_TYPES[UA_TYPES_BOOLEAN], true);
        server->add<UA_Byte>("Y", &UA_TYPES[UA_TYPES_BYTE], 0xAB);
        server->add<UA_UInt16>("W", &UA_TYPES[UA_TYPES_UINT16], 0x1234);
        server->add<UA_Int16>("I", &UA_TYPES[UA_TYPES_INT16], -2);
        server->add<UA_UInt32>("D", &UA_TYPES[UA_TYPES_UINT32], 70000);
        server->add<UA_Int32>("L", &UA_TYPES[UA_TYPES_INT32], -70000);
        server->add<UA_Float>("F", &UA_TYPES[UA_TYPES_FLOAT], 1.5f);
        server->add<UA_Double>("R", &UA_TYPES[UA_TYPES_DOUBLE], 0.25);
        server->addString("S", "text");
        server->add<UA_DateTime>("T", &UA_TYPES[UA_TYPES_DATETIME], 133000000000000123LL);
        server->add<UA_UInt16>("P", &UA_TYPES[UA_TYPES_UINT16], 0x4321);  // polled by a thread, never written
        server->add<UA_UInt16>("X", &UA_TYPES[UA_TYPES_UINT16], 0);
        // The last argument is the namespace; the others stay in the default one, which the blocks
        // address with index 1.
        server->add<UA_UInt16>("NS3", &UA_TYPES[UA_TYPES_UINT16], 3, 3);
        for (int i = 0; i < 3; ++i) server->add<UA_UInt32>("DW" + std::to_string(i), &UA_TYPES[UA_TYPES_UINT32], 0);
        // Each variable holds its own number, so N299 reads 299 and an answer assigned to the
        // wrong item shows at once.
        for (int i = 0; i < 300; ++i)
            server->add<UA_UInt16>("N" + std::to_string(i), &UA_TYPES[UA_TYPES_UINT16], static_cast<UA_UInt16>(i));
        server->start();
    }
    static void TearDownTestSuite() { delete server; }

    void SetUp() override {
        PlcDeviceTest::SetUp();
        device = makeDevice(server->port());
    }
    std::shared_ptr<OPCUAClientDevice> makeDevice(int port) {
        auto d = makeConnector<OPCUAClientDevice>("090", OPCUAClientParams{"127.0.0.1", port});
        // A loaded machine (or an instrumented build) may take more than the usual
        // second to set up a session with the test's server.
        d->setRequestTimeout(std::chrono::seconds(20));
        return d;
    }
    // Each item is (name, type, index), where the index is the namespace of the variable on the
    // server. The block is registered with the DataManager as well as returned, and belongs to the
    // `device` of the running test.
    std::shared_ptr<DataBlock> block(const std::string& id, const std::string& db,
                                     const std::vector<std::tuple<std::string, int, int>>& items, bool writable = false) {
        auto b = std::make_shared<DataBlock>(id, db, id, 0, device);
        for (const auto& [name, type, index] : items) b->addData(name, type, 1, 1, false, "", 1000, index, "");
        b->setWritable(writable ? 1 : 0);
        DataManager::getInstance()->addDataBlock(b);
        return b;
    }

    static UaTestServer* server;
    std::shared_ptr<OPCUAClientDevice> device;
};

UaTestServer* OPCUAClientDeviceTest::server = nullptr;

}  // namespace

TEST(OPCUAClientParams, KeysAndEndpoint) {
    DeviceSettings s;
    s.add("IP", "10.2.0.7");
    s.add("PORT", "4841");
    OPCUAClientDevice d("090", OPCUAClientParams::fromSettings(s));
    EXPECT_EQ(d.endpointUrl(), "opc.tcp://10.2.0.7:4841");
}

TEST_F(OPCUAClientDeviceTest, ItemsOfEveryTypeMissingAndMistypedVariables) {
    LogCapture log;
    // 'F' is a Float on the server but asked for as DOUBLE, and 'MISSING' does not exist there.
    // Neither may spoil the poll: the connection stays up and the other ten items get their
    // values.
    auto b = block("U1", "UA",
                   {{"B", BOOL, 1}, {"Y", BYTE, 1}, {"W", WORD, 1}, {"I", INT, 1}, {"D", DWORD, 1}, {"L", INT32, 1},
                    {"R", DOUBLE, 1}, {"S", STRING, 1}, {"T", DATE_TIME_UTC, 1}, {"NS3", WORD, 3},
                    {"MISSING", WORD, 1}, {"F", DOUBLE, 1}});
    device->pollOnce({b});
    ASSERT_TRUE(device->isConnected());
    EXPECT_TRUE(log.has(logINFO, "OPCUAClientDevice Connected"));
    EXPECT_TRUE(b->getData("B")->getBit(0));
    EXPECT_EQ(b->getData("Y")->getByte(), 0xAB);
    EXPECT_EQ(b->getData("W")->getWord(), 0x1234);
    EXPECT_EQ(b->getData("I")->getInt(), -2);
    EXPECT_EQ(b->getData("D")->getDWord(), 70000u);
    EXPECT_EQ(b->getData("L")->getInt32(), -70000);
    EXPECT_EQ(b->getData("R")->getDouble(), 0.25);
    EXPECT_EQ(b->getData("S")->getRaw(), (Bytes{'t', 'e', 'x', 't'}));
    // The last digits prove that the 64-bit count arrives unrounded: near 1.33e17 a double holds
    // only multiples of 16, and this value is none.
    EXPECT_EQ(b->getData("T")->getDateTimeUtc(), 133000000000000123LL);
    EXPECT_EQ(b->getData("NS3")->getWord(), 3) << "index 3 reads namespace 3";
    EXPECT_TRUE(b->getData("MISSING")->getRaw().empty());
    EXPECT_TRUE(b->getData("F")->getRaw().empty()) << "a Float is no DOUBLE";
    // The status is printed as a decimal number, and the two codes differ, so the log tells an
    // absent variable from a mistyped one.
    EXPECT_TRUE(log.has(logERROR, "OPCUA Item error: 'MISSING Status: 2150891520"));
    EXPECT_TRUE(log.contains("OPCUA Item error: 'F Status: 2155085824"));
    EXPECT_TRUE(b->isModified());

    // Unchanged: recorded for publishing, not modified, failures not logged again.
    b->clearModified();
    device->clearChangedBlocks();
    LogCapture again;
    device->pollOnce({b});
    EXPECT_FALSE(b->isModified());
    EXPECT_EQ(device->getChangedBlocks().size(), 1u);
    EXPECT_FALSE(again.contains("OPCUA Item error"));
}

TEST_F(OPCUAClientDeviceTest, WritesEveryItemAndKeepsABlockModifiedWhenOneFails) {
    auto b = block("U1", "UA", {{"DW0", DWORD, 1}, {"DW1", DWORD, 1}, {"DW2", DWORD, 1}}, true);
    // A poll without blocks only opens the session, so that the write below starts from a working
    // connection.
    device->pollOnce({});
    ASSERT_TRUE(device->isConnected());
    for (int i = 0; i < 3; ++i) b->getData("DW" + std::to_string(i))->setDWord(100 + i);
    b->setModified();
    EXPECT_EQ(device->writeRegisters(b), 0);
    EXPECT_FALSE(b->isModified());
    for (int i = 0; i < 3; ++i) {
        UA_Variant v = server->value("DW" + std::to_string(i));
        EXPECT_EQ(*static_cast<UA_UInt32*>(v.data), static_cast<UA_UInt32>(100 + i));
        UA_Variant_clear(&v);
    }

    // 'NOPE' has no variable on the server. The result is 1 and the block stays modified, so its
    // values still count as unsent, but a refused item is no connection failure and the session
    // survives.
    auto bad = block("U2", "UB", {{"DW0", DWORD, 1}, {"NOPE", DWORD, 1}}, true);
    bad->getData("DW0")->setDWord(7);
    bad->setModified();
    EXPECT_EQ(device->writeRegisters(bad), 1);
    EXPECT_TRUE(bad->isModified());
    EXPECT_TRUE(device->isConnected());
}

TEST_F(OPCUAClientDeviceTest, MoreThan255ItemsAndBlocksSharingADbText) {
    std::vector<std::tuple<std::string, int, int>> many;
    // Items N255 to N299 lie past the first 255. The test reads and writes the last one, which
    // comes out wrong if a request is cut short or its parts are joined at the wrong offset.
    for (int i = 0; i < 300; ++i) many.emplace_back("N" + std::to_string(i), WORD, 1);
    // Both blocks carry the text "SAME"; a request looked up by that text would give `small` the
    // items of `big`.
    auto big = block("U1", "SAME", many, true);
    auto small = block("U2", "SAME", {{"W", WORD, 1}});
    ConfigManager::getInstance()->setMode(1);  // writable blocks are read too
    device->pollOnce({big, small});
    ASSERT_TRUE(device->isConnected());
    EXPECT_EQ(big->getData("N299")->getWord(), 299);
    EXPECT_EQ(small->getData("W")->getWord(), 0x1234) << "its own request, not the other block's";
    big->getData("N299")->setWord(4242);
    EXPECT_EQ(device->writeRegisters(big), 0);
    UA_Variant v = server->value("N299");
    EXPECT_EQ(*static_cast<UA_UInt16*>(v.data), 4242);
    UA_Variant_clear(&v);
}

TEST_F(OPCUAClientDeviceTest, ServerStoppedAndStartedAgain) {
    auto b = block("U1", "UA", {{"W", WORD, 1}}, true);
    device->pollOnce({b});
    ASSERT_TRUE(device->isConnected());
    // Only EXPECT checks stand between this stop and the start below: an ASSERT that returned in
    // between would leave the suite's later tests without a server.
    server->stop();
    b->setModified();
    EXPECT_EQ(device->writeRegisters(b), 1);
    EXPECT_TRUE(b->isModified());
    device->pollOnce({b});
    EXPECT_FALSE(device->isConnected());
    server->start(server->port());
    device->pollOnce({b});
    EXPECT_TRUE(device->isConnected()) << "a new session after the failed write";
    EXPECT_EQ(device->writeRegisters(b), 0);
}

TEST_F(OPCUAClientDeviceTest, UnreachableFromTheStartIsReportedOnce) {
    // The port is free, so nothing answers there. The block is handed to the device directly and
    // not registered with the DataManager.
    auto dead = makeDevice(freeLoopbackPort());
    auto b = std::make_shared<DataBlock>("U9", "UA", "U9", 0, dead);
    b->addData("W", WORD, 1, 1, false, "", 1000, 1, "");
    dead->pollOnce({b});
    dead->pollOnce({b});
    EXPECT_FALSE(dead->isConnected());
    EXPECT_EQ(dead->writeRegisters(b), 1);
    // Two polls and a write have failed by now, yet a single state is recorded. Its text is
    // compared by prefix only, which leaves the exact Bad code open.
    auto states = devstats("090");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].first, "0");
    EXPECT_EQ(states[0].second.rfind("OPCUA connection error status code: Bad", 0), 0u) << states[0].second;
}

TEST_F(OPCUAClientDeviceTest, DeviceThreadPollsBesideWritesAndIsReplacedWhileRunning) {
    auto read = block("U1", "UA", {{"P", WORD, 1}});
    auto write = block("U2", "UA", {{"X", WORD, 1}}, true);
    auto atPeer = [&] {
        UA_Variant v = server->value("X");
        // A variable without a UInt16 scalar counts as 0 instead of being read through a null
        // pointer. The number is copied before the clear, which frees the memory it sits in.
        const uint16_t x = UA_Variant_hasScalarType(&v, &UA_TYPES[UA_TYPES_UINT16]) ? *static_cast<UA_UInt16*>(v.data) : 0;
        UA_Variant_clear(&v);
        return x;
    };
    pollsInItsThreadBesideWritesAndIsReplaced("090", device, makeDevice(server->port()), read, 0x4321, write, atPeer);
}
