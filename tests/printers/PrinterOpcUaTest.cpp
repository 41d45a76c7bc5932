// The printers' objects, variables and methods on the embedded OPC UA server, seen
// by a real open62541 client, with each printer on a scripted TCP peer.
#include <gtest/gtest.h>

#include <optional>

#include "machines/DeviceTestSupport.h"
#include "machines/OPCUAServerFixture.h"
#include "printers/PrinterTestSupport.h"
#include "printers/SATOPrinter.h"
#include "printers/SATOPrinterDevice.h"
#include "printers/ZebraPrinterDevice.h"
#include "support/TcpPeer.h"

namespace vexo::test {
namespace {

using namespace std::chrono_literals;

// Folders and variables hang on their parent by Organizes, methods by HasComponent; both reference
// types are in namespace 0.
UA_NodeId organizes() { return UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES); }
UA_NodeId hasComponent() { return UA_NODEID_NUMERIC(0, UA_NS0ID_HASCOMPONENT); }

// Puts printer devices on scripted peers, registers them with the device manager and reads the
// outcome through a client, so the checks cover what a client gets to see. The server device and
// its port come from the base fixture. Time stands still until a test moves the manual clock, so
// the test decides when a poll falls due.
class PrinterOpcUa : public OPCUAServerFixture {
protected:
    template <class D>
    std::shared_ptr<D> addPrinter(const std::string& id, uint16_t port) {
        ConnectionParams p;
        p.ip = "127.0.0.1";
        p.port = port;
        auto d = std::make_shared<D>(id, p, io.context());
        // Set before connect(), so that the device goes by the manual clock from its first attempt
        // on.
        d->setClock(clock.function());
        DeviceManager::getInstance()->registerDevice(id, d);
        d->connect();
        return d;
    }
    // The string node id text of the Objects folder's child called `name`, with its namespace.
    std::optional<UA_NodeId> objectNamed(const std::string& name) {
        std::optional<UA_NodeId> found;
        // The ids from the browse are owned here: the match passes to the caller, who has to clear
        // it, and the others are freed at once. The result is empty when no child has the name.
        for (auto& id : client.children(UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER), organizes())) {
            if (id.identifierType == UA_NODEIDTYPE_STRING &&
                std::string(reinterpret_cast<char*>(id.identifier.string.data), id.identifier.string.length) == name)
                found = id;
            else
                UA_NodeId_clear(&id);
        }
        return found;
    }
    // Calls a method; the status of the call and the "Result" output (-1 when none).
    std::pair<UA_StatusCode, long> call(const UA_NodeId& object, const char* method, const UA_Variant* input,
                                        size_t inputs) {
        size_t outSize = 0;
        UA_Variant* out = nullptr;
        // UA_NODEID_STRING only points to the text it is given, so this id must not be cleared;
        // the cast is there because the C call takes a char pointer without const. A method is in
        // the same namespace as its object.
        const UA_NodeId methodId = UA_NODEID_STRING(object.namespaceIndex, const_cast<char*>(method));
        UA_StatusCode rc = UA_Client_call(client.get(), object, methodId, inputs, input, &outSize, &out);
        long result = -1;
        // A call that the server refuses brings no output, so the -1 remains and differs from the
        // 0 and 1 that a method returns.
        if (outSize == 1 && UA_Variant_hasScalarType(&out[0], &UA_TYPES[UA_TYPES_UINT32]))
            result = *static_cast<UA_UInt32*>(out[0].data);
        UA_Array_delete(out, outSize, &UA_TYPES[UA_TYPES_VARIANT]);
        return {rc, result};
    }
    template <class T>
    T read(UA_UInt16 ns, const char* id, int typeIndex) {
        UA_Variant v;
        EXPECT_EQ(client.readValue(UA_NODEID_STRING(ns, const_cast<char*>(id)), v), UA_STATUSCODE_GOOD);
        // Stays zero or false when the value is missing or of another type. T has to be the C type
        // that belongs to typeIndex, since the cast below cannot check it.
        T out{};
        if (UA_Variant_hasScalarType(&v, &UA_TYPES[typeIndex])) out = *static_cast<T*>(v.data);
        UA_Variant_clear(&v);
        return out;
    }
    std::string readString(UA_UInt16 ns, const char* id) {
        UA_Variant v;
        client.readValue(UA_NODEID_STRING(ns, const_cast<char*>(id)), v);
        std::string out;
        if (UA_Variant_hasScalarType(&v, &UA_TYPES[UA_TYPES_STRING])) {
            auto* s = static_cast<UA_String*>(v.data);
            // A UA_String has a length and no closing zero, so both are needed to copy it.
            out.assign(reinterpret_cast<char*>(s->data), s->length);
        }
        UA_Variant_clear(&v);
        return out;
    }

    IoThread io;
    vexo::testing::ManualClock clock;
    TestClient client;
};

TEST_F(PrinterOpcUa, ObjectsVariablesAndMethodsOfZebraAndSato) {
    TcpPeer zebraPeer, satoPeer;
    zebraPeer.reply("~HS", {zebraReply(0x81, 12)});
    satoPeer.reply("\x05", {satoReply('b', "000034")});
    auto zebra = addPrinter<ZebraPrinterDevice>("104", zebraPeer.port());
    auto sato = addPrinter<SATOPrinterDevice>("105", satoPeer.port());
    // A second Zebra, so the count in the object names is tried too: it becomes zebra_1, while the
    // SATO starts at 0 again.
    auto down = addPrinter<ZebraPrinterDevice>("106", freeLoopbackPort());  // nobody listens
    // The server starts after the three printers are registered, so that their objects are there
    // when the client connects.
    ASSERT_EQ(device->connect(), 0);
    for (std::shared_ptr<LabelPrinterDevice> d : {std::shared_ptr<LabelPrinterDevice>(zebra), std::shared_ptr<LabelPrinterDevice>(sato)}) {
        d->tick();
        ASSERT_TRUE(eventually([&] { return d->isConnected(); }));
    }
    ASSERT_TRUE(zebraPeer.waitForConnections(1) && satoPeer.waitForConnections(1));
    ASSERT_EQ(client.connect(port), UA_STATUSCODE_GOOD);

    auto zebraObject = objectNamed("zebra_0");
    auto satoObject = objectNamed("sato_0");
    auto downObject = objectNamed("zebra_1");
    ASSERT_TRUE(zebraObject && satoObject && downObject);
    // Each printer has a namespace of its own, which is what lets ids such as ready and printer_ip
    // be the same for all of them.
    EXPECT_NE(zebraObject->namespaceIndex, satoObject->namespaceIndex);
    EXPECT_NE(zebraObject->namespaceIndex, downObject->namespaceIndex);
    EXPECT_EQ(client.description(*zebraObject), "ZEBRA@en-US");
    EXPECT_EQ(client.description(*satoObject), "SATO@en-US");

    // The node layout, the same for both printers.
    for (const auto& [object, key] : {std::pair{*zebraObject, "zebra_0"}, std::pair{*satoObject, "sato_0"}}) {
        SCOPED_TRACE(key);
        const UA_UInt16 ns = object.namespaceIndex;
        auto node = [ns](const char* id) { return UA_NODEID_STRING(ns, const_cast<char*>(id)); };
        // Needs a name of its own: the edge below keeps only a pointer to its characters, which a
        // temporary would not outlive.
        const std::string alarms = std::string("AlarmsList.") + key;
        struct Edge {
            UA_NodeId parent;
            UA_NodeId reference;
            UA_NodeId child;
        };
        const Edge edges[] = {
            {object, organizes(), node("system_status")},
            {object, organizes(), node("connection_status")},
            {node("system_status"), organizes(), node("ready")},
            {node("system_status"), organizes(), node("printer_buffer_qty")},
            {node("system_status"), organizes(), UA_NODEID_STRING(ns, const_cast<char*>(alarms.c_str()))},
            {node("connection_status"), organizes(), node("printer")},
            {node("printer"), organizes(), node("printer_ip")},
            {node("printer"), organizes(), node("printer_conn_status")},
            {object, hasComponent(), node("send_label")},
            {object, hasComponent(), node("set_start_stop")},
            {object, hasComponent(), node("reset_buffer")},
        };
        for (const auto& e : edges) EXPECT_TRUE(client.hasChild(e.parent, e.reference, e.child));
        // The quantity belongs under system_status, not in the printer folder beside the address.
        EXPECT_FALSE(client.hasChild(node("printer"), organizes(), node("printer_buffer_qty")));
        EXPECT_EQ(client.description(node("ready")), "System ready to Print@en-US");
        EXPECT_EQ(client.description(node("printer_buffer_qty")), "Number of items on the printer buffer@en-US");
        EXPECT_EQ(client.description(node("set_start_stop")), "Send start or stop@en-US");
        EXPECT_EQ(client.description(node("connection_status")),
                  "Connection status between tarvex and attached devices@en-US");
        uint16_t browseNs = 0;
        EXPECT_EQ(client.browseName(node("send_label"), &browseNs), "send_label");
        // The browse name is in namespace 1 even though the node id is in the printer's own
        // namespace.
        EXPECT_EQ(browseNs, 1);
        EXPECT_EQ(client.nodeClass(node("reset_buffer")), UA_NODECLASS_METHOD);
        EXPECT_EQ(readString(ns, "printer_ip"), "127.0.0.1");
        EXPECT_TRUE(read<UA_Boolean>(ns, "printer_conn_status", UA_TYPES_BOOLEAN));
    }
    EXPECT_FALSE(read<UA_Boolean>(downObject->namespaceIndex, "printer_conn_status", UA_TYPES_BOOLEAN));

    // One status poll each: quantity, alarms and ready.
    clock.advance(1s);
    zebra->tick();
    sato->tick();
    const UA_UInt16 zns = zebraObject->namespaceIndex;
    const UA_UInt16 sns = satoObject->namespaceIndex;
    ASSERT_TRUE(eventually([&] { return read<UA_UInt32>(zns, "printer_buffer_qty", UA_TYPES_UINT32) == 12; }));
    ASSERT_TRUE(eventually([&] { return read<UA_UInt32>(sns, "printer_buffer_qty", UA_TYPES_UINT32) == 34; }));
    EXPECT_FALSE(read<UA_Boolean>(zns, "ready", UA_TYPES_BOOLEAN));
    auto alarmsOf = [&](UA_UInt16 ns, const std::string& key) {
        UA_Variant v;
        const std::string id = "AlarmsList." + key;
        client.readValue(UA_NODEID_STRING(ns, const_cast<char*>(id.c_str())), v);
        std::vector<DecodedAlarm> out;
        TestClient::decodeAlarms(v, out);
        UA_Variant_clear(&v);
        return out;
    };
    EXPECT_EQ(alarmsOf(zns, "zebra_0"),
              (std::vector<DecodedAlarm>{{0, 2, 0, "Paper out error"}, {7, 2, 0, "Head up error"}}));
    // The quantity read above does not tell whether the alarms are published yet, so the list is
    // waited for by itself.
    ASSERT_TRUE(eventually([&] { return alarmsOf(sns, "sato_0").size() == 2; }));
    EXPECT_EQ(alarmsOf(sns, "sato_0"),
              (std::vector<DecodedAlarm>{{300, 1, 0, "Offline status"}, {401, 2, 0, "Head open"}}));

    // Every method, with good and wrong arguments; the peer gets exactly the bytes.
    UA_String label = UA_STRING(const_cast<char*>("^XA^FDvexo^XZ"));
    UA_String empty = UA_STRING_NULL;
    UA_Boolean yes = true, no = false;
    UA_Int32 number = 7;
    // The variant only points to the value and takes no copy. The label, the flags and the number
    // above must therefore live as long as the rows, and the variants must not be cleared.
    auto scalar = [](void* p, int type) {
        UA_Variant v;
        UA_Variant_setScalar(&v, p, &UA_TYPES[type]);
        return v;
    };
    const std::string esc = "\x1b";
    struct Row {
        const char* name;
        UA_NodeId object;
        // Null for the printer that is not connected, as there is nobody to receive bytes.
        TcpPeer* peer;
        const char* method;
        std::vector<UA_Variant> input;
        UA_StatusCode status;
        // 0 when the printer took the request, 1 when it refused it, -1 when the call itself
        // failed and gave no output.
        long result;
        std::string bytes;
    };
    // An empty label gives 1 on the Zebra and 0 on the SATO, as their drivers differ there, and
    // neither sends a byte. Wrong, missing or surplus arguments fail with a status code before the
    // printer gets anything. A printer without a connection is no failed call: the status is good
    // and the result is 1.
    const Row rows[] = {
        {"zebra label", *zebraObject, &zebraPeer, "send_label", {scalar(&label, UA_TYPES_STRING)}, 0, 0,
         "^XA^FDvexo^XZ"},
        {"zebra start", *zebraObject, &zebraPeer, "set_start_stop", {scalar(&yes, UA_TYPES_BOOLEAN)}, 0, 0, "~PS"},
        {"zebra stop", *zebraObject, &zebraPeer, "set_start_stop", {scalar(&no, UA_TYPES_BOOLEAN)}, 0, 0, "~PP"},
        {"zebra reset", *zebraObject, &zebraPeer, "reset_buffer", {}, 0, 0, "ZPL ~JA"},
        {"zebra empty label", *zebraObject, &zebraPeer, "send_label", {scalar(&empty, UA_TYPES_STRING)}, 0, 1, ""},
        {"sato label", *satoObject, &satoPeer, "send_label", {scalar(&label, UA_TYPES_STRING)}, 0, 0,
         "^XA^FDvexo^XZ"},
        {"sato start", *satoObject, &satoPeer, "set_start_stop", {scalar(&yes, UA_TYPES_BOOLEAN)}, 0, 0,
         esc + "A" + esc + "OL" + esc + "Z"},
        {"sato stop", *satoObject, &satoPeer, "set_start_stop", {scalar(&no, UA_TYPES_BOOLEAN)}, 0, 0,
         esc + "A" + esc + "@" + esc + "Z"},
        {"sato reset", *satoObject, &satoPeer, "reset_buffer", {}, 0, 0, "\x18"},
        {"sato empty label", *satoObject, &satoPeer, "send_label", {scalar(&empty, UA_TYPES_STRING)}, 0, 0, ""},
        {"label of the wrong type", *zebraObject, &zebraPeer, "send_label", {scalar(&number, UA_TYPES_INT32)},
         UA_STATUSCODE_BADINVALIDARGUMENT, -1, ""},
        {"label missing", *zebraObject, &zebraPeer, "send_label", {}, UA_STATUSCODE_BADARGUMENTSMISSING, -1, ""},
        {"start flag of the wrong type", *satoObject, &satoPeer, "set_start_stop", {scalar(&label, UA_TYPES_STRING)},
         UA_STATUSCODE_BADINVALIDARGUMENT, -1, ""},
        {"too many arguments", *satoObject, &satoPeer, "reset_buffer", {scalar(&yes, UA_TYPES_BOOLEAN)},
         UA_STATUSCODE_BADTOOMANYARGUMENTS, -1, ""},
        {"printer not connected", *downObject, nullptr, "send_label", {scalar(&label, UA_TYPES_STRING)}, 0, 1, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Drops what the row before and its marker have left, so the comparison below covers this
        // row alone.
        if (row.peer) row.peer->clearReceived();
        auto [status, result] = call(row.object, row.method, row.input.data(), row.input.size());
        EXPECT_EQ(status, row.status) << UA_StatusCode_name(status);
        EXPECT_EQ(result, row.result);
        if (!row.peer) continue;
        // A marker label ends what the row sent.
        UA_String marker = UA_STRING(const_cast<char*>("#"));
        UA_Variant m = scalar(&marker, UA_TYPES_STRING);
        EXPECT_EQ(call(row.object, "send_label", &m, 1).second, 0);
        ASSERT_TRUE(row.peer->waitForReceived("#"));
        EXPECT_EQ(row.peer->received(), row.bytes + "#");
    }
    // Every printer is still connected after all of it.
    EXPECT_TRUE(zebra->isConnected() && sato->isConnected());
    // The list holds constant shallow copies, so each is copied once more to get one that can be
    // cleared. This frees the text the ids from objectNamed() point to, and they must not be used
    // afterwards.
    for (auto& id : {*zebraObject, *satoObject, *downObject}) {
        UA_NodeId copy = id;
        UA_NodeId_clear(&copy);
    }
}

TEST_F(PrinterOpcUa, EmbeddedPrinterUsesTheOwnersFolders) {
    ASSERT_EQ(device->connect(), 0);
    // Plays the owning unit: its object, idblocks_0, and the two folders are made by the test,
    // with the server already running, before the printer is attached.
    UA_NodeId owner = OPCUAServerDevice::registerNode("MACSAIDBlocks", "idblocks_", "unit");
    UA_NodeId status = OPCUAServerDevice::addObjectNode(owner.namespaceIndex, owner, "system_status", "system_status", "");
    UA_NodeId connection =
        OPCUAServerDevice::addObjectNode(owner.namespaceIndex, owner, "connection_status", "connection_status", "");
    auto sato = std::make_shared<SATOPrinter>("127.0.0.1", 1, io.context(), false);
    // With nodes handed in, the driver makes no object of its own. It hangs its variables under
    // the owner's folders and takes the owner's id text as its key, so its alarms go to the
    // owner's list.
    sato->addOPCUANodes(&owner, &status, &connection);
    // Adds nothing for an embedded printer: the owner has no HasComponent child afterwards.
    sato->addOPCUAMethods();
    ASSERT_EQ(client.connect(port), UA_STATUSCODE_GOOD);
    const UA_UInt16 ns = owner.namespaceIndex;
    auto node = [ns](const char* id) { return UA_NODEID_STRING(ns, const_cast<char*>(id)); };
    EXPECT_TRUE(sato->isEmbedded());
    EXPECT_EQ(sato->getObjectIdText(), "idblocks_0");
    EXPECT_TRUE(client.hasChild(status, organizes(), node("printer_buffer_qty")));
    EXPECT_TRUE(client.hasChild(connection, organizes(), node("printer")));
    EXPECT_TRUE(client.hasChild(node("printer"), organizes(), node("printer_ip")));
    EXPECT_FALSE(client.hasChild(status, organizes(), node("ready")));
    EXPECT_TRUE(client.children(owner, hasComponent()).empty());
    // A change of the word is flagged for the owner, once; publishing adds its alarms
    // to the owner's list (which the owner empties and publishes).
    OPCUAServerDevice::setAlarmList("idblocks_0", {{1, 2, 0, "the unit's own"}});
    sato->parseStatusResponse(satoReply('c', "000005"));
    // Still the unit's own alarm alone: an embedded printer does not publish when it parses but
    // leaves the moment to its owner.
    EXPECT_EQ(OPCUAServerDevice::getAlarmList("idblocks_0").size(), 1u);
    // Asking also resets the flag, so the second call gives false until the word changes again.
    EXPECT_TRUE(sato->takeStatusChanged());
    EXPECT_FALSE(sato->takeStatusChanged());
    sato->publishStatus();
    // The c sets bits 0 and 6 and so adds two alarms to the one already there. The list is added
    // to and not replaced, which is why the owner has to empty it before each round.
    EXPECT_EQ(OPCUAServerDevice::getAlarmList("idblocks_0").size(), 3u);
    EXPECT_EQ(read<UA_UInt32>(ns, "printer_buffer_qty", UA_TYPES_UINT32), 5u);
    // The same word with another quantity, 6 instead of 5, is no change for the owner.
    sato->parseStatusResponse(satoReply('c', "000006"));
    EXPECT_FALSE(sato->takeStatusChanged());
    // The test owns these three ids, and the checks above need their text, so they are freed last.
    for (UA_NodeId* n : {&owner, &status, &connection}) UA_NodeId_clear(n);
}

}  // namespace
}  // namespace vexo::test
