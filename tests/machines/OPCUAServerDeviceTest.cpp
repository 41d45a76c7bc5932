// The embedded OPC UA server, seen through a real open62541 client on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "machines/AlarmsDevice.h"
#include "machines/OPCUAServerFixture.h"
#include "support/LogCapture.h"

namespace vexo::test {
namespace {

using OPCUAServer = OPCUAServerFixture;

// Gives the bytes of a value in the machine's own order, the form in which the tests compare item
// images and server values. The item images spelled out below, such as {0x34, 0x12} for 0x1234,
// take that order to be little-endian.
template <class T>
std::vector<uint8_t> bytesOf(T v) {
    std::vector<uint8_t> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

UA_NodeId ns0(uint32_t id) { return UA_NODEID_NUMERIC(0, id); }

// Finds the child of Objects with this browse name (numeric ids chosen by the server).
UA_NodeId objectByBrowseName(TestClient& client, const std::string& name) {
    // `found` owns a copy of the first match, because each id in the list is cleared as the loop
    // passes it. It stays null if no child has the name, and the caller clears it.
    UA_NodeId found = UA_NODEID_NULL;
    for (auto& id : client.children(ns0(UA_NS0ID_OBJECTSFOLDER), ns0(UA_NS0ID_ORGANIZES))) {
        if (UA_NodeId_isNull(&found) && client.browseName(id) == name) UA_NodeId_copy(&id, &found);
        UA_NodeId_clear(&id);
    }
    return found;
}

TEST_F(OPCUAServer, AddressSpaceHoldsEveryNodeWithItsAttributes) {
    // Added before the start, so that the server finds the counter when it builds its nodes.
    MaintenanceManager::getInstance()->addMaintenance("M1", 1, 500, 60);
    ASSERT_EQ(device->connect(), 0);
    ASSERT_TRUE(device->isConnected());

    // registerNode gives a null id when no server runs, so connect comes first. The object and the
    // variables under it are added while the server is already running.
    UA_NodeId sys = OPCUAServerDevice::registerNode("tarvex", "tarvex", "tarvex system");
    ASSERT_FALSE(UA_NodeId_isNull(&sys));
    OPCUAServerDevice::addAlarmsListVariable("AlarmsDevice", sys);
    OPCUAServerDevice::addVariableNode(7, "Printed labels", "Labels", "LABELS", sys);

    TestClient client;
    ASSERT_EQ(client.connect(port), UA_STATUSCODE_GOOD);
    UA_NodeId maintenance = objectByBrowseName(client, "Maintenance");
    ASSERT_FALSE(UA_NodeId_isNull(&maintenance));

    // The rows below keep node ids until the end of the loop, so the names behind those ids are
    // held in locals that live as long.
    const std::string list = "AlarmsList.AlarmsDevice";
    const std::string actual = "MAN.M1.ACTUAL", targetName = "MAN.M1.TARGET";
    const std::string r6 = "R_6", w6 = "W_6", r5 = "R_5", w11 = "W_11", labels = "LABELS";
    const UA_NodeId none = UA_NODEID_NULL;
    // A check is switched off by a value that no row expects. For the rank that is -99, since -1
    // is a rank of its own: the alarm variable type has it, meaning a scalar.
    struct Row {
        const char* what;
        UA_NodeId node;
        UA_NodeClass cls;
        uint16_t browseNs;
        std::string browse, display, description;
        UA_NodeId dataType;  // null: not checked
        int access;          // -1: not checked
        int rank;            // -99: not checked
        UA_NodeId parent, reference, typeDefinition;  // typeDefinition null: not checked
    };
    // Texts are compared as "text@locale". The registered object appears as "tarvex0", the given
    // name with a running number, and the alarm list shows why the browse namespace is a column of
    // its own: its node id lies in the object's namespace, its browse name in namespace 1.
    const std::vector<Row> rows = {
        {"alarm record type", UA_NODEID_NUMERIC(1, 4242), UA_NODECLASS_DATATYPE, 1, "alarm", "Alarms Type@en-US",
         "<skip>", none, -1, -99, ns0(UA_NS0ID_STRUCTURE), ns0(UA_NS0ID_HASSUBTYPE), none},
        {"alarm variable type", UA_NODEID_NUMERIC(1, 4243), UA_NODECLASS_VARIABLETYPE, 1, "alarm.VT",
         "Alarm variable type@en-US", "Alarm.variable.type@en-US", UA_NODEID_NUMERIC(1, 4242), -1, -1,
         ns0(UA_NS0ID_BASEDATAVARIABLETYPE), ns0(UA_NS0ID_HASSUBTYPE), none},
        {"read-only INT32 item", node(r6), UA_NODECLASS_VARIABLE, 1, "R_6", "Item R_6@en-US", "Item R_6@en-US",
         ns0(UA_NS0ID_INT32), UA_ACCESSLEVELMASK_READ, -99, ns0(UA_NS0ID_OBJECTSFOLDER), ns0(UA_NS0ID_ORGANIZES),
         ns0(UA_NS0ID_BASEDATAVARIABLETYPE)},
        {"writable INT32 item", node(w6), UA_NODECLASS_VARIABLE, 1, "W_6", "Item W_6@en-US", "Item W_6@en-US",
         ns0(UA_NS0ID_INT32), UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE, -99,
         ns0(UA_NS0ID_OBJECTSFOLDER), ns0(UA_NS0ID_ORGANIZES), ns0(UA_NS0ID_BASEDATAVARIABLETYPE)},
        {"UINT item is a Byte", node(r5), UA_NODECLASS_VARIABLE, 1, "R_5", "Item R_5@en-US", "Item R_5@en-US",
         ns0(UA_NS0ID_BYTE), UA_ACCESSLEVELMASK_READ, -99, ns0(UA_NS0ID_OBJECTSFOLDER), ns0(UA_NS0ID_ORGANIZES),
         none},
        {"writable STRING item", node(w11), UA_NODECLASS_VARIABLE, 1, "W_11", "Item W_11@en-US",
         "Item W_11@en-US", ns0(UA_NS0ID_STRING), UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE, -99,
         ns0(UA_NS0ID_OBJECTSFOLDER), ns0(UA_NS0ID_ORGANIZES), none},
        {"maintenance object", maintenance, UA_NODECLASS_OBJECT, 1, "Maintenance", "Machine maintenance@en-US",
         "<skip>", none, -1, -99, ns0(UA_NS0ID_OBJECTSFOLDER), ns0(UA_NS0ID_ORGANIZES), ns0(UA_NS0ID_BASEOBJECTTYPE)},
        {"maintenance value", node(actual), UA_NODECLASS_VARIABLE, 1, actual, actual + "@en-US", actual + "@en-US",
         ns0(UA_NS0ID_UINT32), UA_ACCESSLEVELMASK_READ, -99, maintenance, ns0(UA_NS0ID_ORGANIZES),
         ns0(UA_NS0ID_BASEDATAVARIABLETYPE)},
        {"maintenance target", node(targetName), UA_NODECLASS_VARIABLE, 1, targetName, targetName + "@en-US",
         targetName + "@en-US", ns0(UA_NS0ID_UINT32), UA_ACCESSLEVELMASK_READ, -99, maintenance,
         ns0(UA_NS0ID_ORGANIZES), none},
        {"registered object", sys, UA_NODECLASS_OBJECT, sys.namespaceIndex, "tarvex0", "tarvex0@en-US",
         "tarvex system@en-US", none, -1, -99, ns0(UA_NS0ID_OBJECTSFOLDER), ns0(UA_NS0ID_ORGANIZES),
         ns0(UA_NS0ID_BASEOBJECTTYPE)},
        {"alarm list", node(list, sys.namespaceIndex), UA_NODECLASS_VARIABLE, 1, "Alarms list", "alarms@en-US",
         "Active alarms either on the idBLocks or the printer@en-US", UA_NODEID_NUMERIC(1, 4242),
         UA_ACCESSLEVELMASK_READ, 1, sys, ns0(UA_NS0ID_ORGANIZES), ns0(UA_NS0ID_BASEDATAVARIABLETYPE)},
        {"device status variable", node(labels, sys.namespaceIndex), UA_NODECLASS_VARIABLE, sys.namespaceIndex,
         "LABELS", "Labels@en-US", "Printed labels@en-US", ns0(UA_NS0ID_UINT32), UA_ACCESSLEVELMASK_READ, -99, sys,
         ns0(UA_NS0ID_ORGANIZES), ns0(UA_NS0ID_BASEDATAVARIABLETYPE)},
    };
    for (const auto& row : rows) {
        // Names the row in each failure message, since all rows share the checks below.
        SCOPED_TRACE(row.what);
        EXPECT_EQ(client.nodeClass(row.node), row.cls);
        uint16_t ns = 0;
        EXPECT_EQ(client.browseName(row.node, &ns), row.browse);
        EXPECT_EQ(ns, row.browseNs);
        EXPECT_EQ(client.displayName(row.node), row.display);
        if (row.description != "<skip>") {
            EXPECT_EQ(client.description(row.node), row.description);
        }
        if (!UA_NodeId_isNull(&row.dataType)) {
            UA_NodeId dt = client.dataType(row.node);
            EXPECT_TRUE(UA_NodeId_equal(&dt, &row.dataType));
        }
        if (row.access >= 0) {
            EXPECT_EQ(client.accessLevel(row.node), row.access);
        }
        if (row.rank != -99) {
            EXPECT_EQ(client.valueRank(row.node), row.rank);
        }
        // The parent must list the node under the given reference: HasSubtype for the two types,
        // Organizes for the rest.
        EXPECT_TRUE(client.hasChild(row.parent, row.reference, row.node));
        if (!UA_NodeId_isNull(&row.typeDefinition)) {
            EXPECT_TRUE(client.hasChild(row.node, ns0(UA_NS0ID_HASTYPEDEFINITION), row.typeDefinition));
        }
    }
    // The rows hold plain copies of these two ids that share any memory behind them, so the ids
    // are cleared only after the last row is done.
    UA_NodeId_clear(&maintenance);
    UA_NodeId_clear(&sys);
}

// What a printer does: its object, a folder, status variables kept current by the writers.
TEST_F(OPCUAServer, DeviceObjectsFoldersAndTypedWriters) {
    ASSERT_EQ(device->connect(), 0);
    UA_NodeId printer = OPCUAServerDevice::registerNode("ZEBRA", "ZEBRA", "Zebra printer");
    ASSERT_FALSE(UA_NodeId_isNull(&printer));
    // Taken from the returned id and not assumed: the writers and reads below find a variable by
    // namespace and name together.
    const UA_UInt16 ns = printer.namespaceIndex;
    UA_NodeId folder = OPCUAServerDevice::addObjectNode(ns, printer, "ZEBRA0.Status", "Status", "Printer status");
    // The first argument is the item type code that fixes the variable's type: 7 gives UInt32, 11
    // String, 0 Boolean and 16 DateTime.
    OPCUAServerDevice::addVariableNode(7, "Labels printed", "Labels", "ZEBRA0.Labels", folder);
    OPCUAServerDevice::addVariableNode(11, "Printer state", "State", "ZEBRA0.State", folder);
    OPCUAServerDevice::addVariableNode(0, "Head open", "Head", "ZEBRA0.Head", folder);
    OPCUAServerDevice::addVariableNode(16, "Last label", "Last", "ZEBRA0.Last", folder);

    TestClient client;
    ASSERT_EQ(client.connect(port), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(client.hasChild(printer, ns0(UA_NS0ID_ORGANIZES), folder));
    EXPECT_EQ(client.description(folder), "Printer status@en-US");
    const std::string labels = "ZEBRA0.Labels", stateName = "ZEBRA0.State", head = "ZEBRA0.Head",
                      last = "ZEBRA0.Last";
    EXPECT_TRUE(client.hasChild(folder, ns0(UA_NS0ID_ORGANIZES), node(labels, ns)));

    // Initial values: 0, the empty string, false, the current time.
    UA_Variant v;
    ASSERT_EQ(client.readValue(node(labels, ns), v), UA_STATUSCODE_GOOD);
    EXPECT_EQ(*static_cast<UA_UInt32*>(v.data), 0u);
    UA_Variant_clear(&v);
    ASSERT_EQ(client.readValue(node(last, ns), v), UA_STATUSCODE_GOOD);
    // The type is checked before the cast; on a mismatch the test stops instead of reading the
    // data as something it is not.
    ASSERT_EQ(v.type, &UA_TYPES[UA_TYPES_DATETIME]);
    EXPECT_GT(*static_cast<UA_DateTime*>(v.data), 0);
    UA_Variant_clear(&v);

    OPCUAServerDevice::writeUInt32Node(ns, labels, 1234);
    OPCUAServerDevice::writeStringNode(ns, stateName, "PRINTING");
    OPCUAServerDevice::writeBooleanNode(ns, head, true);
    ASSERT_EQ(client.readValue(node(labels, ns), v), UA_STATUSCODE_GOOD);
    EXPECT_EQ(*static_cast<UA_UInt32*>(v.data), 1234u);
    UA_Variant_clear(&v);
    ASSERT_EQ(client.readValue(node(stateName, ns), v), UA_STATUSCODE_GOOD);
    // A UA_String carries its length and no terminating zero, so the text is built from pointer
    // and length.
    auto* text = static_cast<UA_String*>(v.data);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text->data), text->length), "PRINTING");
    UA_Variant_clear(&v);
    ASSERT_EQ(client.readValue(node(head, ns), v), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(*static_cast<UA_Boolean*>(v.data));
    UA_Variant_clear(&v);
    // Status variables are read-only for clients.
    EXPECT_TRUE(UA_StatusCode_isBad(client.writeScalar<UA_UInt32>(node(labels, ns), 1, UA_TYPES_UINT32)));

    UA_NodeId_clear(&folder);
    UA_NodeId_clear(&printer);
}

// Every item type read live from the item, and its OPC UA form.
TEST_F(OPCUAServer, ItemReadsFollowTheTypeTable) {
    ASSERT_EQ(device->connect(), 0);
    struct Row {
        int code;
        std::vector<uint8_t> image;
        int typeIndex;  // -1: the read gives no value
        std::vector<uint8_t> expected;
    };
    // Codes with -1 have a node whose read succeeds without a value, even when the item holds
    // bytes, as code 5 with {1, 0}. Code 6 shows the sign being kept, FB FF FF FF is -5, and code
    // 7 that a set top bit stays part of an unsigned number.
    const std::vector<Row> rows = {
        {0, {1}, UA_TYPES_BOOLEAN, {1}},
        {1, {0xAB}, UA_TYPES_BYTE, {0xAB}},
        {2, {0x34, 0x12}, UA_TYPES_UINT16, bytesOf<uint16_t>(0x1234)},
        {3, {0x78, 0x56, 0x34, 0x12}, UA_TYPES_UINT32, bytesOf<uint32_t>(0x12345678)},
        {4, {0xFE, 0xFF}, UA_TYPES_INT16, bytesOf<int16_t>(-2)},
        {5, {1, 0}, -1, {}},
        {6, {0xFB, 0xFF, 0xFF, 0xFF}, UA_TYPES_INT32, bytesOf<int32_t>(-5)},
        {7, {1, 0, 0, 0x80}, UA_TYPES_UINT32, bytesOf<uint32_t>(0x80000001u)},
        {8, {1, 2, 3, 4}, -1, {}},
        {9, {1, 2}, -1, {}},
        {10, {1, 2, 3, 4}, -1, {}},
        {11, {'h', 'e', 'l', 'l', 'o'}, UA_TYPES_STRING, {'h', 'e', 'l', 'l', 'o'}},
        {13, {}, -1, {}},
        {14, {0, 1, 2, 3, 4, 5, 6, 7, 8}, -1, {}},
        {15, bytesOf(3.25), UA_TYPES_DOUBLE, bytesOf(3.25)},
        {16, bytesOf<int64_t>(133000000000000000LL), UA_TYPES_DATETIME, bytesOf<int64_t>(133000000000000000LL)},
    };
    TestClient client;
    ASSERT_EQ(client.connect(port), UA_STATUSCODE_GOOD);
    for (const auto& row : rows) {
        SCOPED_TRACE("type " + std::to_string(row.code));
        const std::string name = itemName("R", row.code);
        if (!row.image.empty()) readBlock->getData(name)->setRaw(row.image);
        UA_DataValue dv = client.readDataValue(node(name));
        // Holds for every row: having no value to give is not reported as an error.
        EXPECT_FALSE(dv.hasStatus && dv.status != UA_STATUSCODE_GOOD) << UA_StatusCode_name(dv.status);
        if (row.typeIndex < 0) {
            // No value can arrive in two forms, without the flag or with an empty variant, and
            // both are accepted.
            EXPECT_FALSE(dv.hasValue && dv.value.type != nullptr);
        } else {
            ASSERT_TRUE(dv.hasValue);
            ASSERT_EQ(dv.value.type, &UA_TYPES[row.typeIndex]);
            if (row.typeIndex == UA_TYPES_STRING) {
                // A UA_String holds a pointer, so comparing the struct's memory would compare
                // addresses; its characters are compared instead.
                auto* s = static_cast<UA_String*>(dv.value.data);
                EXPECT_EQ(std::vector<uint8_t>(s->data, s->data + s->length), row.expected);
            } else {
                EXPECT_EQ(0, std::memcmp(dv.value.data, row.expected.data(), row.expected.size()));
            }
        }
        UA_DataValue_clear(&dv);
    }
    // A value changed in the memory is what the next read sees.
    readBlock->getData("R_6")->setInt32(77);
    UA_Variant v;
    ASSERT_EQ(client.readValue(node("R_6"), v), UA_STATUSCODE_GOOD);
    EXPECT_EQ(*static_cast<UA_Int32*>(v.data), 77);
    UA_Variant_clear(&v);
}

// Client writes reach the item as its raw image and record the block with its device.
TEST_F(OPCUAServer, ItemWritesFollowTheTypeTable) {
    ASSERT_EQ(device->connect(), 0);
    TestClient client;
    ASSERT_EQ(client.connect(port), UA_STATUSCODE_GOOD);

    // Each write goes through the server to the item before the call returns, so the images can be
    // checked right after it.
    EXPECT_EQ(client.writeScalar<UA_Boolean>(node("W_0"), true, UA_TYPES_BOOLEAN), UA_STATUSCODE_GOOD);
    EXPECT_EQ(client.writeScalar<UA_Byte>(node("W_1"), 0xC3, UA_TYPES_BYTE), UA_STATUSCODE_GOOD);
    EXPECT_EQ(client.writeScalar<UA_UInt16>(node("W_2"), 0xBEEF, UA_TYPES_UINT16), UA_STATUSCODE_GOOD);
    EXPECT_EQ(client.writeScalar<UA_UInt32>(node("W_3"), 0xDEADBEEF, UA_TYPES_UINT32), UA_STATUSCODE_GOOD);
    EXPECT_EQ(client.writeScalar<UA_Int16>(node("W_4"), -300, UA_TYPES_INT16), UA_STATUSCODE_GOOD);
    EXPECT_EQ(client.writeScalar<UA_Int32>(node("W_6"), -70000, UA_TYPES_INT32), UA_STATUSCODE_GOOD);
    EXPECT_EQ(client.writeScalar<UA_UInt32>(node("W_7"), 4000000000u, UA_TYPES_UINT32), UA_STATUSCODE_GOOD);
    EXPECT_EQ(client.writeString(node("W_11"), "label;42"), UA_STATUSCODE_GOOD);
    EXPECT_EQ(client.writeScalar<UA_Double>(node("W_15"), -1.5, UA_TYPES_DOUBLE), UA_STATUSCODE_GOOD);
    EXPECT_EQ(client.writeScalar<UA_DateTime>(node("W_16"), 133000000000000007LL, UA_TYPES_DATETIME),
              UA_STATUSCODE_GOOD);

    auto raw = [&](int code) { return writeBlock->getData(itemName("W", code))->getRaw(); };
    EXPECT_EQ(raw(0), std::vector<uint8_t>{1});
    EXPECT_EQ(raw(1), std::vector<uint8_t>{0xC3});
    EXPECT_EQ(raw(2), bytesOf<uint16_t>(0xBEEF));
    EXPECT_EQ(raw(3), bytesOf<uint32_t>(0xDEADBEEF));
    EXPECT_EQ(raw(4), bytesOf<int16_t>(-300));
    EXPECT_EQ(raw(6), bytesOf<int32_t>(-70000));
    EXPECT_EQ(raw(7), bytesOf<uint32_t>(4000000000u));
    EXPECT_EQ(raw(11), (std::vector<uint8_t>{'l', 'a', 'b', 'e', 'l', ';', '4', '2'}));
    EXPECT_EQ(raw(15), bytesOf(-1.5));
    EXPECT_EQ(raw(16), bytesOf<int64_t>(133000000000000007LL));
    // Ten items were written, but the block appears once: changes are recorded per block, not per
    // item.
    auto changed = device->getChangedBlocks();
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0], writeBlock);

    // Values an item cannot hold are refused and leave it as it was.
    const auto before6 = raw(6);
    // An exact 1.0 is refused too: the type decides, not whether the number would fit.
    EXPECT_TRUE(UA_StatusCode_isBad(client.writeScalar<UA_Double>(node("W_6"), 1.0, UA_TYPES_DOUBLE)));
    EXPECT_EQ(raw(6), before6);
    // The nodes of these types are declared as Byte, so a Byte has the right type for the server.
    // The refusal therefore comes from the item's own type, and the item stays empty.
    for (int code : {5, 8, 9, 10, 12, 13, 14}) {
        SCOPED_TRACE("type " + std::to_string(code));
        EXPECT_TRUE(UA_StatusCode_isBad(client.writeScalar<UA_Byte>(node(itemName("W", code)), 7, UA_TYPES_BYTE)));
        EXPECT_TRUE(raw(code).empty());
    }
    // A block without permission "W" is read-only for clients.
    readBlock->getData("R_6")->setInt32(5);
    // The value has the right type, so only the access right can refuse it.
    EXPECT_TRUE(UA_StatusCode_isBad(client.writeScalar<UA_Int32>(node("R_6"), 9, UA_TYPES_INT32)));
    EXPECT_EQ(readBlock->getData("R_6")->getInt32(), 5);
}

TEST_F(OPCUAServer, WritingTheCurrentValueChangesNothing) {
    // The item gets the value the client will send, and the modified flag is cleared so that only
    // the client's write could set it again.
    writeBlock->getData("W_6")->setInt32(5);
    writeBlock->clearModified();
    ASSERT_EQ(device->connect(), 0);
    TestClient client;
    ASSERT_EQ(client.connect(port), UA_STATUSCODE_GOOD);

    // The client is told that the write succeeded, although nothing is recorded: an equal value is
    // no change to send on.
    EXPECT_EQ(client.writeScalar<UA_Int32>(node("W_6"), 5, UA_TYPES_INT32), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(device->getChangedBlocks().empty());
    EXPECT_FALSE(writeBlock->isModified());

    // Zero is a value like any other: it replaces the 5 and records the block, so it is not taken
    // for "nothing written".
    EXPECT_EQ(client.writeScalar<UA_Int32>(node("W_6"), 0, UA_TYPES_INT32), UA_STATUSCODE_GOOD);
    EXPECT_EQ(writeBlock->getData("W_6")->getInt32(), 0);
    EXPECT_EQ(device->getChangedBlocks().size(), 1u);
}

TEST_F(OPCUAServer, AlarmListsCarryAlarmTypeRecords) {
    ASSERT_EQ(device->connect(), 0);
    // The same key is used twice: objects are numbered from 0, "ZEBRA0" and "ZEBRA1", so two
    // printers of one kind keep separate nodes.
    UA_NodeId first = OPCUAServerDevice::registerNode("ZEBRA", "ZEBRA", "Zebra printer");
    UA_NodeId second = OPCUAServerDevice::registerNode("ZEBRA", "ZEBRA", "Zebra printer");
    ASSERT_EQ(first.identifierType, UA_NODEIDTYPE_STRING);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(second.identifier.string.data), second.identifier.string.length),
              "ZEBRA1");
    EXPECT_NE(first.namespaceIndex, second.namespaceIndex);  // each later object in a namespace of its own

    OPCUAServerDevice::addAlarmsListVariable("Z1", second);
    // The lists are looked up by name and not tied to a server, so one could still hold alarms
    // from elsewhere. The test empties it before use and again at the end.
    auto& list = OPCUAServerDevice::getAlarmList("Z1");
    list.clear();
    OPCUAServerDevice::addAlarm("Z1", 12, 2, 1, "Head open");
    OPCUAServerDevice::addAlarm("Z1", 40, 1, 0, "Paper out");
    // Code 12 is already in the list. The second record is dropped, not merged: the list read
    // below still has 2, 1 and "Head open" for it.
    OPCUAServerDevice::addAlarm("Z1", 12, 9, 9, "duplicate code");
    OPCUAServerDevice::publishAlarmList("Z1");

    TestClient client;
    ASSERT_EQ(client.connect(port), UA_STATUSCODE_GOOD);
    const std::string id = "AlarmsList.Z1";
    UA_Variant v;
    ASSERT_EQ(client.readValue(node(id, second.namespaceIndex), v), UA_STATUSCODE_GOOD);
    std::vector<DecodedAlarm> alarms;
    UA_NodeId encoding = UA_NODEID_NULL;
    ASSERT_TRUE(TestClient::decodeAlarms(v, alarms, &encoding));
    UA_Variant_clear(&v);
    const UA_NodeId expectedEncoding = UA_NODEID_NUMERIC(1, 1);
    EXPECT_TRUE(UA_NodeId_equal(&encoding, &expectedEncoding));
    EXPECT_EQ(alarms, (std::vector<DecodedAlarm>{{12, 2, 1, "Head open"}, {40, 1, 0, "Paper out"}}));

    // An empty list publishes an empty array.
    list.clear();
    // Publishing replaces the whole value, so neither of the two earlier records remains.
    OPCUAServerDevice::publishAlarmList("Z1");
    ASSERT_EQ(client.readValue(node(id, second.namespaceIndex), v), UA_STATUSCODE_GOOD);
    ASSERT_TRUE(TestClient::decodeAlarms(v, alarms));
    EXPECT_TRUE(alarms.empty());
    UA_Variant_clear(&v);

    // More than 50 records: the first 50 are shown, and the overflow is logged once.
    LogCapture log(logWARNING);
    // The codes must differ, since a repeated code would be dropped and 51 records never reached.
    for (uint16_t code = 1; code <= 51; ++code) OPCUAServerDevice::addAlarm("Z1", code, 0, 0, "many");
    // The list itself keeps all 51; only the published array is cut, to codes 1 to 50.
    ASSERT_EQ(list.size(), 51u);
    OPCUAServerDevice::publishAlarmList("Z1");
    // The second publish meets the same overflow and must stay silent; the single log entry below
    // covers both.
    OPCUAServerDevice::publishAlarmList("Z1");
    ASSERT_EQ(client.readValue(node(id, second.namespaceIndex), v), UA_STATUSCODE_GOOD);
    ASSERT_TRUE(TestClient::decodeAlarms(v, alarms));
    ASSERT_EQ(alarms.size(), 50u);
    EXPECT_EQ(alarms.front().code, 1);
    EXPECT_EQ(alarms.back().code, 50);
    UA_Variant_clear(&v);
    EXPECT_EQ(log.size(), 1u);
    EXPECT_TRUE(log.contains("alarm list Z1 holds 51 alarms"));
    list.clear();
    UA_NodeId_clear(&first);
    UA_NodeId_clear(&second);
}

TEST_F(OPCUAServer, StartAndStopAreIdempotent) {
    // A block without items gets no nodes and no entry.
    DataManager::getInstance()->addDataBlock(std::make_shared<DataBlock>("EMPTY", "EMPTY", "EMPTY", 0, device));
    // Without a server every operation is a no-op.
    EXPECT_EQ(OPCUAServerDevice::getServer(), nullptr);
    UA_NodeId none = OPCUAServerDevice::registerNode("K", "K", "k");
    EXPECT_TRUE(UA_NodeId_isNull(&none));
    OPCUAServerDevice::writeUInt32Node(1, "MAN.X.ACTUAL", 3);
    OPCUAServerDevice::publishAlarmList("nothing");
    device->disconnect();
    EXPECT_FALSE(device->isConnected());

    ASSERT_EQ(device->connect(), 0);
    UA_Server* server = OPCUAServerDevice::getServer();
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(device->connect(), 0);  // no second server
    EXPECT_EQ(OPCUAServerDevice::getServer(), server);
    // These are the fixture's read and write blocks; the empty one is not counted.
    EXPECT_EQ(device->publishedBlockCount(), 2u);

    device->disconnect();
    EXPECT_FALSE(device->isConnected());
    EXPECT_EQ(OPCUAServerDevice::getServer(), nullptr);
    EXPECT_EQ(device->publishedBlockCount(), 0u);
    device->disconnect();  // nothing left to stop

    // The read pass starts a stopped server again.
    EXPECT_EQ(device->readRegisters(readBlock), 0);
    EXPECT_TRUE(device->isConnected());
    EXPECT_NE(OPCUAServerDevice::getServer(), nullptr);
}

TEST_F(OPCUAServer, TakenPortReportsNotConnectedAndIsRetried) {
    // Production side already running: its machine-state variables must come with
    // the late start.
    auto config = ConfigManager::getInstance();
    config->setSystemDatablockActive(true);
    config->setProductionActive(true);
    DataManager::getInstance()->createSystemBlock();
    auto system = DataManager::getInstance()->getSystemDataBlock();
    ASSERT_NE(system, nullptr);
    system->getData("IN_CYCLE")->setBool(true, 0);

    // The blocker holds the fixture's port, so the server cannot bind it until release() is
    // called. The log is captured from INFO on, because the message of a successful start has that
    // level.
    PortBlocker blocker(port);
    ASSERT_TRUE(blocker.ok());
    LogCapture log(logINFO);

    EXPECT_EQ(device->connect(), -1);
    EXPECT_FALSE(device->isConnected());
    EXPECT_EQ(OPCUAServerDevice::getServer(), nullptr);
    EXPECT_TRUE(log.contains("OPCUA Server could not start"));
    EXPECT_NE(device->getLastError().find("could not start"), std::string::npos);
    // The read pass tries to start the server again and reports -1 while the port is still taken.
    EXPECT_EQ(device->readRegisters(readBlock), -1);
    // One ERROR for the failure, and no claim of a start while retrying.
    int errors = 0;
    // Each comparison adds 1 or 0. Two starts have failed by now, connect() and the read pass, so
    // a count of 1 shows that the repetition is not logged.
    for (const auto& m : log.messages()) errors += m.rfind("OPCUA Server could not start", 0) == 0;
    EXPECT_EQ(errors, 1);
    EXPECT_FALSE(log.contains("OPCUA Server initialized"));

    blocker.release();
    // No new connect() is needed: the next read pass brings the server up, together with the
    // variables of the system block.
    EXPECT_EQ(device->readRegisters(readBlock), 0);
    EXPECT_TRUE(device->isConnected());
    EXPECT_TRUE(log.has(logINFO, "OPCUA Server initialized"));
    TestClient client;
    ASSERT_EQ(client.connect(port), UA_STATUSCODE_GOOD);
    UA_Variant v;
    ASSERT_EQ(client.readValue(node("IN_CYCLE"), v), UA_STATUSCODE_GOOD);
    ASSERT_EQ(v.type, &UA_TYPES[UA_TYPES_BOOLEAN]);
    EXPECT_TRUE(*static_cast<UA_Boolean*>(v.data));
    UA_Variant_clear(&v);
    EXPECT_EQ(client.displayName(node("CADENCE")), "Cadence@en-US");
}

TEST_F(OPCUAServer, LargeBlocksAndRefusedNamesDoNotStopTheStart) {
    auto big = std::make_shared<DataBlock>("BIG", "BIG", "BIG", 0, device);
    // The last item, BIG_299, is read below to show that the block got its nodes right to the end.
    for (int i = 0; i < 300; ++i) big->addData("BIG_" + std::to_string(i), 6, 1, 1, false, "", 1000, 1, "big");
    DataManager::getInstance()->addDataBlock(big);
    // Same item name as in RBLK: the first block (in name order) keeps the node.
    auto clash = std::make_shared<DataBlock>("ZCLASH", "ZCLASH", "ZCLASH", 0, device);
    clash->addData("R_6", 6, 1, 1, false, "", 1000, 1, "clash");
    DataManager::getInstance()->addDataBlock(clash);
    readBlock->getData("R_6")->setInt32(1);
    // Different values, 1 and 2, tell by the read below which block owns the node: RBLK comes
    // before ZCLASH, so the client must see 1.
    clash->getData("R_6")->setInt32(2);
    big->getData("BIG_299")->setInt32(299);

    LogCapture log(logWARNING);
    ASSERT_EQ(device->connect(), 0);
    // A refused node costs a warning that names the item, not the start.
    EXPECT_TRUE(log.contains("R_6"));

    TestClient client;
    ASSERT_EQ(client.connect(port), UA_STATUSCODE_GOOD);
    UA_Variant v;
    ASSERT_EQ(client.readValue(node("BIG_299"), v), UA_STATUSCODE_GOOD);
    EXPECT_EQ(*static_cast<UA_Int32*>(v.data), 299);
    UA_Variant_clear(&v);
    ASSERT_EQ(client.readValue(node("R_6"), v), UA_STATUSCODE_GOOD);
    EXPECT_EQ(*static_cast<UA_Int32*>(v.data), 1);
    UA_Variant_clear(&v);
}

// The whole road through a real client, with a server restart in the middle.
TEST_F(OPCUAServer, ClientSeesTheGatewayAcrossARestart) {
    auto counter = MaintenanceManager::getInstance();
    ASSERT_GT(counter->addMaintenance("M1", 1, 250, 0), 0);
    counter->getMaintenance("M1")->setValue(17);
    writeBlock->setSendCondition("1");
    // The device takes the time from this variable, so the test moves it forward by hand and needs
    // no waiting.
    IDevice::TimePoint clock = IDevice::Clock::now();
    device->setClock([&] { return clock; });
    readBlock->getData("R_2")->setWord(4242);

    // The alarms device "003" with two active alarms of its ALARMS block.
    auto alarms = std::make_shared<AlarmsDevice>("003");
    DeviceManager::getInstance()->registerDevice("003", alarms);
    ASSERT_EQ(alarms->connect(), 0);
    auto alarmBlock = std::make_shared<DataBlock>("ALARMS", "ALARMS", "ALARMS", 0, alarms);
    // Three alarms are registered and two set, so 'Fuse' must not appear in the published list.
    for (const char* name : {"Door_open", "Oil_low", "Fuse"}) {
        alarmBlock->addData(name, 0, 1, 1, false, "", 1000, 1, "");
        alarms->registerAlarm(name);
    }
    DataManager::getInstance()->addDataBlock(alarmBlock);
    alarmBlock->getData("Door_open")->setBool(true, 0);
    alarmBlock->getData("Oil_low")->setBool(true, 0);

    // The second run repeats the same checks on a restarted server: what is not rebuilt or
    // republished on a restart fails there.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        if (run == 0) {
            ASSERT_EQ(device->connect(), 0);
        } else {
            device->disconnect();
            EXPECT_EQ(OPCUAServerDevice::getServer(), nullptr);
            ASSERT_EQ(device->readRegisters(readBlock), 0);  // the read pass restarts it
        }
        // Only the first run publishes the alarms. In the second the list must come back by
        // itself, from what the device class kept while no server ran.
        if (run == 0) alarms->readRegisters(alarmBlock);  // publishes the active alarms
        // Called in both runs, since the nodes of the second server are new.
        MaintenanceManager::getInstance()->updateMaintenances();

        TestClient client;
        ASSERT_EQ(client.connect(port), UA_STATUSCODE_GOOD);
        // Browse: the items sit in the Objects folder.
        int items = 0;
        for (auto& id : client.children(ns0(UA_NS0ID_OBJECTSFOLDER), ns0(UA_NS0ID_ORGANIZES))) {
            // Other nodes in the folder, such as the Maintenance object, are ignored: only string
            // ids in namespace 1 that begin with R_ or W_ count.
            if (id.namespaceIndex == 1 && id.identifierType == UA_NODEIDTYPE_STRING) {
                const std::string name(reinterpret_cast<char*>(id.identifier.string.data), id.identifier.string.length);
                items += name.rfind("R_", 0) == 0 || name.rfind("W_", 0) == 0;
            }
            UA_NodeId_clear(&id);
        }
        EXPECT_EQ(items, 34);  // 17 items in each of the two blocks

        UA_Variant v;
        ASSERT_EQ(client.readValue(node("R_2"), v), UA_STATUSCODE_GOOD);
        EXPECT_EQ(*static_cast<UA_UInt16*>(v.data), 4242);
        UA_Variant_clear(&v);

        // The write reaches the device, whose next publish pass sends the block.
        EXPECT_EQ(client.writeScalar<UA_Int32>(node("W_6"), 1000 + run, UA_TYPES_INT32), UA_STATUSCODE_GOOD);
        // The value depends on the run, 1000 then 1001: writing the same value twice would be no
        // change, and the second run would publish nothing.
        EXPECT_EQ(writeBlock->getData("W_6")->getInt32(), 1000 + run);
        // Empties the queue of earlier messages, so the count below sees only what tick() sends.
        drainQueue();
        clock += std::chrono::seconds(2);
        device->tick();
        int db = 0;
        for (const auto& m : drainQueue()) db += m.rfind("DB ", 0) == 0 && m.find("WBLK") != std::string::npos;
        EXPECT_EQ(db, 1);

        // The alarms device's object and its list (kept across the restart).
        UA_NodeId sys = objectByBrowseName(client, "tarvex0");
        ASSERT_FALSE(UA_NodeId_isNull(&sys));
        ASSERT_EQ(client.readValue(node("AlarmsList.AlarmsDevice", sys.namespaceIndex), v), UA_STATUSCODE_GOOD);
        std::vector<DecodedAlarm> active;
        ASSERT_TRUE(TestClient::decodeAlarms(v, active));
        EXPECT_EQ(active, (std::vector<DecodedAlarm>{{0, 0, 0, "Door_open"}, {0, 0, 0, "Oil_low"}}));
        UA_Variant_clear(&v);

        ASSERT_EQ(client.readValue(node("MAN.M1.ACTUAL"), v), UA_STATUSCODE_GOOD);
        EXPECT_EQ(*static_cast<UA_UInt32*>(v.data), 17u);
        UA_Variant_clear(&v);
        ASSERT_EQ(client.readValue(node("MAN.M1.TARGET"), v), UA_STATUSCODE_GOOD);
        EXPECT_EQ(*static_cast<UA_UInt32*>(v.data), 250u);
        UA_Variant_clear(&v);

        // After a restart the first registered object lives in a namespace of its own.
        if (run == 1) {
            EXPECT_NE(sys.namespaceIndex, 1);
        }
        UA_NodeId_clear(&sys);
    }
}

// Clients, the main loop's writers and alarm sources use the server while it is
// stopped and started again: nothing crashes, hangs or touches a released server.
TEST_F(OPCUAServer, ConcurrentUseAcrossRestarts) {
    ASSERT_GT(MaintenanceManager::getInstance()->addMaintenance("C1", 1, 9, 0), 0);
    ASSERT_EQ(device->connect(), 0);
    std::atomic<bool> done{false};
    std::atomic<int> goodReads{0};

    std::thread clientThread([&] {
        // Each round makes a new client, because a stop of the server ends its session. A failed
        // connect is simply tried again, as there is no server between a stop and the next start.
        while (!done) {
            TestClient client;
            if (client.connect(port) != UA_STATUSCODE_GOOD) continue;
            for (int i = 0; i < 50 && !done; ++i) {
                UA_Variant v;
                if (client.readValue(node("R_6"), v) == UA_STATUSCODE_GOOD) ++goodReads;
                UA_Variant_clear(&v);
                // A failed write is taken as a sign that the server has gone; the break leads to a
                // new connection.
                if (client.writeScalar<UA_Int32>(node("W_6"), i, UA_TYPES_INT32) != UA_STATUSCODE_GOOD) break;
            }
        }
    });
    std::thread writerThread([&] {
        uint16_t code = 0;
        while (!done) {
            MaintenanceManager::getInstance()->updateMaintenances();
            // The codes run from 0 to 4 only, and repeated codes are dropped, so the list cannot
            // grow past five however long the thread runs.
            OPCUAServerDevice::addAlarm("CC", ++code % 5, 0, 0, "alarm");
            OPCUAServerDevice::publishAlarmList("CC");
            OPCUAServerDevice::writeStringNode(1, "R_11", "x");
            readBlock->getData("R_6")->setInt32(code);
        }
    });
    for (int restart = 0; restart < 3; ++restart) {
        // Objects and variables go with the server, so each round registers them on the one now
        // running.
        UA_NodeId object = OPCUAServerDevice::registerNode("CC", "CC", "concurrency");
        OPCUAServerDevice::addAlarmsListVariable("CC", object);
        UA_NodeId_clear(&object);
        // Let the client get some reads through this run (bounded, in case it never can).
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The goal is a running total: 20, then 40, then 60 reads.
        while (goodReads < 20 * (restart + 1) && std::chrono::steady_clock::now() < limit)
            std::this_thread::yield();
        // An EXPECT, because an ASSERT would leave the test with both threads still joinable, and
        // destroying such a std::thread ends the program.
        EXPECT_GE(goodReads, 20 * (restart + 1));
        // Stops the server while both threads are using it, then lets a read pass start the next
        // one.
        device->disconnect();
        EXPECT_EQ(device->readRegisters(readBlock), 0);
    }
    // The flag must be set before the joins, as both threads loop until they see it.
    done = true;
    clientThread.join();
    writerThread.join();
    EXPECT_TRUE(device->isConnected());
    // The list outlives the server; it is emptied so that these alarms do not turn up in another
    // test.
    OPCUAServerDevice::getAlarmList("CC").clear();
}

TEST(OPCUAServerDeviceStatic, TypeMappingAndDeviceConstants) {
    // Codes without an OPC UA type of their own, such as 5, 8 or 14, fall back to Byte. The table
    // has one entry for each code from 0 to 16.
    const int expected[17] = {UA_TYPES_BOOLEAN, UA_TYPES_BYTE,   UA_TYPES_UINT16, UA_TYPES_UINT32, UA_TYPES_INT16,
                              UA_TYPES_BYTE,    UA_TYPES_INT32,  UA_TYPES_UINT32, UA_TYPES_BYTE,   UA_TYPES_BYTE,
                              UA_TYPES_BYTE,    UA_TYPES_STRING, UA_TYPES_BYTE,   UA_TYPES_BYTE,   UA_TYPES_BYTE,
                              UA_TYPES_DOUBLE,  UA_TYPES_DATETIME};
    for (int code = 0; code <= 16; ++code) EXPECT_EQ(OPCUAServerDevice::uaTypeIndex(code), expected[code]) << code;

    OPCUAServerDevice dev("011", ConnectionParams{});
    // These sizes are not byte counts: code 2, a UInt16, has 1 and code 3, a UInt32, has 2.
    // Several codes have 0, among them 6 and 7, which the mapping above gives a type.
    const int sizes[17] = {1, 1, 1, 2, 1, 0, 0, 0, 2, 1, 2, 1, 1, 0, 0, 0, 0};
    for (int code = 0; code <= 16; ++code) EXPECT_EQ(dev.getDataTypeSize(code), sizes[code]) << code;
    EXPECT_EQ(dev.getAddressMode(), 2);
    EXPECT_EQ(dev.getDeviceCategory(), 2);
    // A null block is no error: nothing to write counts as done.
    EXPECT_EQ(dev.writeRegisters(nullptr), 0);

    ::unsetenv("VEXO_OPCUA_PORT");
    EXPECT_EQ(OPCUAServerDevice::listenPort(), 4840);
    ::setenv("VEXO_OPCUA_PORT", "48123", 1);
    // The variable is read at each call, so changing it takes effect at once without a new device.
    EXPECT_EQ(OPCUAServerDevice::listenPort(), 48123);
    ::setenv("VEXO_OPCUA_PORT", "nonsense", 1);
    // Text that is not a number falls back to 4840, like an unset variable, instead of giving port
    // 0.
    EXPECT_EQ(OPCUAServerDevice::listenPort(), 4840);
    ::unsetenv("VEXO_OPCUA_PORT");
}

}  // namespace
}  // namespace vexo::test
