// A MACSA ID unit with its Zebra printer, each on a scripted TCP peer, seen by a real
// open62541 client: the object "idblocks_0" and its nodes, the variables after a
// status reply, and every method with the exact frames it puts on the wire.
#include <gtest/gtest.h>

#include <optional>

#include "machines/DeviceTestSupport.h"
#include "machines/OPCUAServerFixture.h"
#include "printers/MACSAIDBlocksZebraDevice.h"
#include "printers/MACSAIDTestSupport.h"
#include "printers/PrinterTestSupport.h"
#include "support/TcpPeer.h"

namespace vexo::test {
namespace {

using namespace std::chrono_literals;

UA_NodeId organizes() { return UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES); }
UA_NodeId hasComponent() { return UA_NODEID_NUMERIC(0, UA_NS0ID_HASCOMPONENT); }

// The poll request as bytes. It is both the key under which the peer's answer is scripted and the
// text poll() waits for.
const std::string STATUS = text(macsa::statusRequest());

// Joins four parties: scripted peers for the unit and the printer, the device that talks to both,
// the OPC UA server that publishes the device, and a client that reads nodes and calls methods.
// Tests change what the peers answer, drive the device with tick() and a manual clock, and then
// wait for the effect at the client, since replies arrive on another thread.
class MACSAIDOpcUa : public OPCUAServerFixture {
protected:
    void SetUp() override {
        OPCUAServerFixture::SetUp();
        // The unit answers every request of this system.
        unit.reply(STATUS, {statusReply(status)});
        // Start and stop share one acknowledgement, because both requests carry the code 0x8A.
        for (const auto& request : {macsa::startRequest(), macsa::stopRequest()})
            unit.reply(text(request), {text(macsa::buildFrame({0x8A, 0x00}))});
        printer.reply("~HS", {zebraReply(0x01, 3)});  // paper out, 3 labels in the buffer
        ConnectionParams p;
        // One parameter set describes both links: ip and port lead to the unit, ip2 and port2 to
        // the printer. Both peers listen on the local host, so the ports tell them apart.
        p.ip = p.ip2 = "127.0.0.1";
        p.port = unit.port();
        p.port2 = printer.port();
        unitDevice = std::make_shared<MACSAIDBlocksZebraDevice>("120", p, io.context());
        // Clock and pause are set before connect(). With a manual clock, the timing the device
        // takes from it advances when a test says so.
        unitDevice->setClock(clock.function());
        unitDevice->setStartPause(0ms);
        // The device must be registered before the server starts below, because the server builds
        // the nodes of the devices it finds then.
        DeviceManager::getInstance()->registerDevice("120", unitDevice);
        ASSERT_EQ(unitDevice->connect(), 0);
        ASSERT_TRUE(eventually([&] { return unitDevice->isConnected(); }));
        // The printer link is brought up from tick(), not from connect(), so one tick is needed
        // before waiting for it.
        unitDevice->tick();
        ASSERT_TRUE(eventually([&] { return unitDevice->getPrinter().getState() == TcpPeripheral::CONNECTED; }));
        ASSERT_EQ(device->connect(), 0);  // the server starts and takes the unit's nodes
        ASSERT_EQ(client.connect(port), UA_STATUSCODE_GOOD);
        // The returned ids own their strings. The matching one is kept in object, which TearDown
        // clears; the others are cleared here. A UA_String has no terminating zero, so the
        // comparison builds a string from pointer and length.
        for (auto& id : client.children(UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER), organizes())) {
            if (id.identifierType == UA_NODEIDTYPE_STRING &&
                std::string(reinterpret_cast<char*>(id.identifier.string.data), id.identifier.string.length) ==
                    "idblocks_0")
                object = id;
            else
                UA_NodeId_clear(&id);
        }
        ASSERT_FALSE(UA_NodeId_isNull(&object));
        // The namespace index is taken from the object found, and nodeOf uses it for every other
        // node, so SetUp must have come this far before nodeOf is called.
        ns = object.namespaceIndex;
    }
    void TearDown() override {
        client.disconnect();
        // The pointer is empty when a test has already destroyed the device, as the last test
        // does.
        if (unitDevice) {
            unitDevice->disconnect();
            unitDevice->onClose();
        }
        UA_NodeId_clear(&object);
        OPCUAServerFixture::TearDown();
    }

    // The id borrows the caller's characters and must not be cleared; the text has to outlive its
    // use.
    UA_NodeId nodeOf(const char* id) const { return UA_NODEID_STRING(ns, const_cast<char*>(id)); }

    // One poll of unit and printer, answered by both.
    void poll() {
        // Old bytes are dropped first; otherwise the waits below would be satisfied by the request
        // of an earlier poll.
        unit.clearReceived();
        printer.clearReceived();
        // Moving the clock one second makes the next poll due, so tick() sends one request to each
        // peer.
        clock.advance(1s);
        unitDevice->tick();
        // The waits prove that the requests were sent, not that the replies have been processed,
        // so callers still use eventually() for the values.
        ASSERT_TRUE(unit.waitForReceived(STATUS));
        ASSERT_TRUE(printer.waitForReceived("~HS"));
    }

    // The status of the call and its "Result" (-1 when none).
    std::pair<UA_StatusCode, long> call(const char* method, std::optional<UA_Variant> input = std::nullopt) {
        size_t outSize = 0;
        UA_Variant* out = nullptr;
        // The input is passed by pointer and stays the caller's; the output array belongs to this
        // function and is freed below.
        UA_StatusCode rc = UA_Client_call(client.get(), object, nodeOf(method), input ? 1 : 0,
                                          input ? &*input : nullptr, &outSize, &out);
        long result = -1;
        // A result is taken only from a single UInt32 output. Anything else leaves -1, which keeps
        // a call without a result apart from Result 0 and Result 1.
        if (outSize == 1 && UA_Variant_hasScalarType(&out[0], &UA_TYPES[UA_TYPES_UINT32]))
            result = *static_cast<UA_UInt32*>(out[0].data);
        UA_Array_delete(out, outSize, &UA_TYPES[UA_TYPES_VARIANT]);
        return {rc, result};
    }

    // Returns T{} when the node has no scalar of the given type, so typeIndex must match T: a
    // wrong index reads as 0 or false, not as an error.
    template <class T>
    T read(const char* id, int typeIndex) {
        UA_Variant v;
        client.readValue(nodeOf(id), v);
        T out{};
        if (UA_Variant_hasScalarType(&v, &UA_TYPES[typeIndex])) out = *static_cast<T*>(v.data);
        UA_Variant_clear(&v);
        return out;
    }
    std::string readString(const char* id) {
        UA_Variant v;
        client.readValue(nodeOf(id), v);
        std::string out;
        if (UA_Variant_hasScalarType(&v, &UA_TYPES[UA_TYPES_STRING])) {
            // The characters are copied by length before the variant that owns them is cleared.
            auto* s = static_cast<UA_String*>(v.data);
            out.assign(reinterpret_cast<char*>(s->data), s->length);
        }
        UA_Variant_clear(&v);
        return out;
    }
    std::vector<DecodedAlarm> alarms() {
        UA_Variant v;
        client.readValue(nodeOf("AlarmsList.idblocks_0"), v);
        std::vector<DecodedAlarm> out;
        TestClient::decodeAlarms(v, out);
        UA_Variant_clear(&v);
        return out;
    }

    // The unit's first scripted reply. Its three counters differ, so a value that ends up in the
    // wrong node is noticed. The error bit keeps the system from being ready.
    macsa::UnitStatus status = [] {
        macsa::UnitStatus s;
        s.partial = 5;
        s.accumulated = 300;
        s.total = 1004;  // 0x04 among the data bytes
        s.errors1 = 1u << 4;  // "Cabinet door opened"
        s.errorPriority = 0x04;
        s.warnings = 1u << 1;  // "Low labels level warning"
        return s;
    }();
    TcpPeer unit, printer;
    IoThread io;
    vexo::testing::ManualClock clock;
    TestClient client;
    // Declared after io, so this pointer is released before the thread whose context the device
    // uses.
    std::shared_ptr<MACSAIDBlocksZebraDevice> unitDevice;
    UA_NodeId object = UA_NODEID_NULL;
    UA_UInt16 ns = 0;
};

TEST_F(MACSAIDOpcUa, ObjectFoldersVariablesAndMethods) {
    // Index 0 belongs to the OPC UA standard's own nodes, so the unit's object must live
    // elsewhere.
    EXPECT_NE(ns, 0);
    EXPECT_EQ(client.description(object), "MACSA idBlocks Label applicator system@en-US");
    struct Edge {
        const char* parent;
        UA_NodeId reference;
        const char* child;
    };
    // A null parent stands for the unit's object itself. The rows check the reference type too:
    // folders and variables hang on Organizes, methods on HasComponent.
    const Edge edges[] = {
        {nullptr, organizes(), "system_status"},
        {nullptr, organizes(), "counters"},
        {nullptr, organizes(), "connection_status"},
        {"system_status", organizes(), "AlarmsList.idblocks_0"},
        {"system_status", organizes(), "ready"},
        {"system_status", organizes(), "printer_buffer_qty"},
        {"counters", organizes(), "total_counter"},
        {"counters", organizes(), "partial_counter"},
        {"counters", organizes(), "accumulated_counter"},
        {"connection_status", organizes(), "id_blocks"},
        {"connection_status", organizes(), "printer"},
        {"id_blocks", organizes(), "idblocks_ip"},
        {"id_blocks", organizes(), "idblocks_conn_status"},
        {"printer", organizes(), "printer_ip"},
        {"printer", organizes(), "printer_conn_status"},
        {nullptr, hasComponent(), "send_label"},
        {nullptr, hasComponent(), "set_start_stop"},
        {nullptr, hasComponent(), "reset_buffer"},
        {nullptr, hasComponent(), "reset_counter"},
    };
    for (const auto& e : edges) {
        SCOPED_TRACE(e.child);
        EXPECT_TRUE(client.hasChild(e.parent ? nodeOf(e.parent) : object, e.reference, nodeOf(e.child)));
    }
    const std::pair<const char*, const char*> descriptions[] = {
        {"system_status", "System general status (idBlocks + printer)"},
        {"counters", "idBlocks counters"},
        {"connection_status", "Connection status between tarvex and attached devices"},
        {"ready", "System ready to P&A"},
        {"total_counter", "Total number of P&A cycles done"},
        {"partial_counter", "Partial counter of P&A cycles done"},
        {"accumulated_counter", "Accumulated counter of P&A cycles done"},
        {"idblocks_ip", "idBlocks IP address"},
        {"idblocks_conn_status", "idBlocks connection status (True=established)"},
        {"reset_counter", "Reset counter"},
        {"set_start_stop", "Send start or stop"},
    };
    for (const auto& [id, description] : descriptions) {
        SCOPED_TRACE(id);
        // The client helper returns text and locale joined by "@", so the locale is checked in the
        // same comparison.
        EXPECT_EQ(client.description(nodeOf(id)), std::string(description) + "@en-US");
    }
    // The printer's own object parts are not there: the unit's take their place.
    EXPECT_FALSE(client.hasChild(object, organizes(), nodeOf("ready")));
    auto methods = client.children(object, hasComponent());
    // The edges above prove that the four methods exist; the count proves that there is no fifth.
    EXPECT_EQ(methods.size(), 4u);
    for (auto& m : methods) UA_NodeId_clear(&m);
    uint16_t browseNs = 0;
    EXPECT_EQ(client.browseName(nodeOf("reset_counter"), &browseNs), "reset_counter");
    // The browse name carries a namespace index of its own, checked here apart from the one in the
    // node id.
    EXPECT_EQ(browseNs, 1);
    EXPECT_EQ(client.nodeClass(nodeOf("reset_counter")), UA_NODECLASS_METHOD);
    EXPECT_EQ(readString("idblocks_ip"), "127.0.0.1");
    EXPECT_TRUE(read<UA_Boolean>("idblocks_conn_status", UA_TYPES_BOOLEAN));
    EXPECT_TRUE(read<UA_Boolean>("printer_conn_status", UA_TYPES_BOOLEAN));
}

TEST_F(MACSAIDOpcUa, StatusReplyReachesCountersAlarmsAndReady) {
    // Zero before the poll, so the 1004 seen below comes from the reply and not from an initial
    // value.
    EXPECT_EQ(read<UA_UInt32>("total_counter", UA_TYPES_UINT32), 0u);
    poll();
    ASSERT_TRUE(eventually([&] { return read<UA_UInt32>("total_counter", UA_TYPES_UINT32) == 1004; }));
    EXPECT_EQ(read<UA_UInt32>("partial_counter", UA_TYPES_UINT32), 5u);
    EXPECT_EQ(read<UA_UInt32>("accumulated_counter", UA_TYPES_UINT32), 300u);
    EXPECT_FALSE(read<UA_Boolean>("ready", UA_TYPES_BOOLEAN));  // from this reply's error word
    // This value comes from the printer's reply, which arrives independently of the unit's, so it
    // needs a wait of its own.
    ASSERT_TRUE(eventually([&] { return read<UA_UInt32>("printer_buffer_qty", UA_TYPES_UINT32) == 3; }));
    // The printer's alarms join the unit's list with the next unit reply.
    poll();
    // The comparison depends on the order: the unit's error, the unit's warning, then the
    // printer's alarm.
    const std::vector<DecodedAlarm> expected = {
        {103, 2, 1, "Cabinet door opened"}, {201, 1, 0, "Low labels level warning"}, {0, 2, 0, "Paper out error"}};
    ASSERT_TRUE(eventually([&] { return alarms() == expected; })) << alarms().size();

    // The unit's words clear; the printer still reports paper out. (The two replies of
    // one poll reach the unit's thread in either order, so the printer's word changes
    // only once its previous one is known.)
    status = {};
    // The new total, 1005, marks values that come from this second reply.
    status.total = 1005;
    unit.reply(STATUS, {statusReply(status)});
    poll();
    // The system is ready again although the printer still reports paper out: here readiness
    // follows the unit's error word, while the printer's fault stays visible in the alarm list.
    ASSERT_TRUE(eventually([&] { return read<UA_Boolean>("ready", UA_TYPES_BOOLEAN); }));
    EXPECT_EQ(read<UA_UInt32>("total_counter", UA_TYPES_UINT32), 1005u);
    ASSERT_TRUE(eventually([&] { return alarms() == std::vector<DecodedAlarm>{{0, 2, 0, "Paper out error"}}; }))
        << alarms().size();
    // The printer's clear word reaches the list with a unit reply that follows it.
    printer.reply("~HS", {zebraReply(0, 0)});
    poll();
    // The buffer going from 3 to 0 shows that the printer's clear reply has been processed. The
    // poll after it brings the unit reply that rebuilds the list; polling sooner could rebuild it
    // from the old printer word.
    ASSERT_TRUE(eventually([&] { return read<UA_UInt32>("printer_buffer_qty", UA_TYPES_UINT32) == 0; }));
    poll();
    ASSERT_TRUE(eventually([&] { return alarms().empty(); }));
}

TEST_F(MACSAIDOpcUa, EveryMethodPutsItsFramesOnTheWire) {
    poll();  // counters 5 and 300 known
    // Resetting one counter sends both, with the other at its last known value, so the device must
    // know 5 and 300 before the methods are called.
    ASSERT_TRUE(eventually([&] { return unitDevice->snapshot().status.accumulated == 300; }));
    // Resetting the partial counter must send 0 and 300, and resetting the accumulated one 5 and
    // 0; each request is scripted with its acknowledgement.
    unit.reply(text(macsa::setCountersRequest(0, 300)), {text(macsa::buildFrame({0x8B, 0x00}))});
    unit.reply(text(macsa::setCountersRequest(5, 0)), {text(macsa::buildFrame({0x8B, 0x00}))});

    UA_String label = UA_STRING(const_cast<char*>("^XA^FDvexo^XZ"));
    UA_Boolean yes = true, no = false;
    UA_Byte counters[] = {0, 1, 2};
    // The variant points at the caller's variable and does not copy it. The variables above must
    // therefore outlive the rows, and these variants must not be cleared.
    auto scalar = [](void* p, int type) {
        UA_Variant v;
        UA_Variant_setScalar(&v, p, &UA_TYPES[type]);
        return v;
    };
    struct Row {
        const char* name;
        const char* method;
        std::optional<UA_Variant> input;
        long result;
        std::string unitBytes;     // hexadecimal
        std::string printerBytes;
    };
    // In these frames the third byte is the length of the data, and the byte before the final 04
    // is the XOR of the data. Resetting the partial counter has 9 data bytes: 8B, then 0 and 300
    // as 32-bit little-endian numbers, 300 being 2C 01 00 00. The check byte is 8B ^ 2C ^ 01 = A6.
    // Starting also sends ~PS to the printer, while stopping sends it nothing.
    const Row rows[] = {
        {"send_label", "send_label", scalar(&label, UA_TYPES_STRING), 0, "", "^XA^FDvexo^XZ"},
        {"start", "set_start_stop", scalar(&yes, UA_TYPES_BOOLEAN), 0, "02 01 02 8A 00 8A 04", "~PS"},
        {"stop", "set_start_stop", scalar(&no, UA_TYPES_BOOLEAN), 0, "02 01 02 8A 01 8B 04", ""},
        {"reset_buffer", "reset_buffer", std::nullopt, 0, "", unitDevice->getPrinter().cancelCommand()},
        {"reset partial", "reset_counter", scalar(&counters[0], UA_TYPES_BYTE), 0,
         "02 01 09 8B 00 00 00 00 2C 01 00 00 A6 04", ""},
        {"reset accumulated", "reset_counter", scalar(&counters[1], UA_TYPES_BYTE), 0,
         "02 01 09 8B 05 00 00 00 00 00 00 00 8E 04", ""},
        {"unknown counter", "reset_counter", scalar(&counters[2], UA_TYPES_BYTE), 1, "", ""},
    };
    const std::string stop = text(macsa::stopRequest());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        unit.clearReceived();
        printer.clearReceived();
        auto [rc, result] = call(row.method, row.input);
        EXPECT_EQ(rc, UA_STATUSCODE_GOOD) << UA_StatusCode_name(rc);
        // A refused argument, such as counter 2, shows in Result as 1 while the call itself is
        // still Good, and no bytes go to the unit for it.
        EXPECT_EQ(result, row.result);
        // A stop after each row ends what the row sent to the unit, a label what it
        // sent to the printer (both wait their turn on the unit's channel).
        UA_String marker = UA_STRING(const_cast<char*>("#"));
        EXPECT_EQ(call("set_start_stop", scalar(&no, UA_TYPES_BOOLEAN)).second, 0);
        EXPECT_EQ(call("send_label", scalar(&marker, UA_TYPES_STRING)).second, 0);
        ASSERT_TRUE(printer.waitForReceived("#"));
        // Comparing the whole received text, not searching in it, also catches bytes the row
        // should not have sent.
        EXPECT_EQ(printer.received(), row.printerBytes + "#");
        const std::string expected = row.unitBytes + (row.unitBytes.empty() ? "" : " ") + hexBytes(stop);
        // The printer's marker says nothing about the unit's separate connection, so its bytes are
        // awaited too. The wait ends on length alone and leaves the content to the comparison
        // below, which prints both sides on a mismatch.
        ASSERT_TRUE(unit.waitFor([&] { return hexBytes(unit.received()).size() >= expected.size(); }));
        EXPECT_EQ(hexBytes(unit.received()), expected);
    }

    // A unit that is gone: the unit's methods cannot act.
    unit.dropClients();
    // First the device notices the lost link, then the node shows it; the calls start after both.
    ASSERT_TRUE(eventually([&] { return !unitDevice->isConnected(); }));
    ASSERT_TRUE(eventually([&] { return !read<UA_Boolean>("idblocks_conn_status", UA_TYPES_BOOLEAN); }));
    for (auto [method, input] : {std::pair{"set_start_stop", scalar(&yes, UA_TYPES_BOOLEAN)},
                                 std::pair{"set_start_stop", scalar(&no, UA_TYPES_BOOLEAN)},
                                 std::pair{"reset_counter", scalar(&counters[0], UA_TYPES_BYTE)}}) {
        SCOPED_TRACE(method);
        // A lost link is reported through Result 1, with the call status still Good.
        EXPECT_EQ(call(method, input), (std::pair<UA_StatusCode, long>{UA_STATUSCODE_GOOD, 1}));
    }
    // A printer that is gone: neither labels nor buffer resets reach it.
    printer.dropClients();
    ASSERT_TRUE(eventually([&] { return unitDevice->getPrinter().getState() != TcpPeripheral::CONNECTED; }));
    // The printer's link is checked separately from the unit's: these two methods depend on the
    // printer.
    EXPECT_EQ(call("send_label", scalar(&label, UA_TYPES_STRING)).second, 1);
    EXPECT_EQ(call("reset_buffer").second, 1);

    // A device that is gone leaves its nodes to answer BadInternalError.
    DeviceManager::getInstance()->unregisterDevice(unitDevice);
    unitDevice->onClose();
    DataManager::getInstance()->clearDataBlocks();  // the block holds its device
    // The weak pointer shows whether another owner remains. The manager and the data blocks had to
    // let go first, or reset() would leave the device alive and the call below would still reach
    // it.
    std::weak_ptr<MACSAIDBlocksZebraDevice> gone = unitDevice;
    unitDevice.reset();
    ASSERT_TRUE(gone.expired());
    // Here the call status itself is bad, unlike the lost links above, because no device is left
    // to produce a Result.
    EXPECT_EQ(call("reset_buffer").first, UA_STATUSCODE_BADINTERNALERROR);
}

}  // namespace
}  // namespace vexo::test
