// The console program with a MACSA ID unit and its Zebra printer, each on a scripted
// TCP peer on loopback, seen through a real OPC UA client: the unit's object comes up
// connected, the status polls reach its counters, alarms and "ready", and a method
// call puts its frame on the unit's wire.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "machines/OPCUATestClient.h"
#include "printers/MACSAIDTestSupport.h"
#include "printers/PrinterTestSupport.h"
#include "support/ChildProgram.h"
#include "support/ProcessSettings.h"
#include "support/TcpPeer.h"
#include "support/TempDir.h"

namespace vexo::test {
namespace {

// Splices the OPC UA server and the unit, with its printer as IP2 and PORT2 of the same device
// entry, into the minimal settings just before the closing devices tag. That tag must keep its
// leading tab there: if the search fails, insert() throws std::out_of_range.
std::string unitSettings(uint16_t unitPort, uint16_t printerPort) {
    std::string text = minimalSettings("2", "<queue type=\"QueueMemory\" key=\"001\"/>");
    const std::string devices =
        "\t\t<device type=\"OPCUAServerDevice\" id=\"011\" alias=\"OPCUA\"><conn/></device>\n"
        "\t\t<device type=\"MACSAIDBlocksZebraDevice\" id=\"120\" alias=\"IDBLOCKS\"><conn>"
        "<config type=\"IP\">127.0.0.1</config><config type=\"PORT\">" + std::to_string(unitPort) + "</config>"
        "<config type=\"IP2\">127.0.0.1</config><config type=\"PORT2\">" + std::to_string(printerPort) + "</config>"
        "</conn></device>\n";
    text.insert(text.find("\t</devices>"), devices);
    return text;
}

// A status reply of the unit: counters, the "Scanner error" bit (priority) and the
// "Low ribbon level warning".
std::string unitStatus() {
    // The three counters differ, 7, 70 and 700, so a value that ends up in the wrong OPC UA
    // variable fails the checks below.
    macsa::UnitStatus s;
    s.partial = 7;
    s.accumulated = 70;
    s.total = 700;
    s.errors1 = 1u << 5;
    s.warnings = 1u << 2;
    s.errorPriority = 0x05;
    return statusReply(s);
}

// Data runs both ways here: scripted replies go through the program's polls into OPC UA variables,
// then a method call goes back through the program to the unit's socket.
TEST(MACSAIDProcess, UnitAndPrinterAppearOnTheOpcUaServerAndTakeMethodCalls) {
    TempDir dir;
    TcpPeer unit, printer;
    // Both peers get their replies before the program starts, so even the first status poll finds
    // an answer.
    unit.reply(text(macsa::statusRequest()), {unitStatus()});
    printer.reply("~HS", {zebraReply(0, 9)});
    std::ofstream(dir.file("settings.xml")) << unitSettings(unit.port(), printer.port());
    const uint16_t opcPort = freeLoopbackPort();
    ChildProgram vexo(VEXO_BINARY_DIR "/vexo", dir.path());
    ASSERT_TRUE(vexo.ok());
    ASSERT_TRUE(vexo.start({}, {{"TZ", "UTC"},
                                {"VEXO_COMMAND_RUNNER", "record"},
                                {"VEXO_OPCUA_PORT", std::to_string(opcPort)},
                                {"VEXO_OPCUA_HOST", "127.0.0.1"},
                                {"TARVEX_LOG_FILE", dir.file("log.txt")}}));

    TestClient client;
    // start() does not wait for the OPC UA server to listen, so the connection is retried for up
    // to 30 seconds.
    ASSERT_TRUE(eventually([&] { return client.connect(opcPort) == UA_STATUSCODE_GOOD; }, std::chrono::seconds(30)))
        << vexo.output();
    UA_NodeId object = UA_NODEID_NULL;
    for (auto& id : client.children(UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                                    UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES))) {
        // The string in a node id has a length and no guaranteed terminator, so the comparison
        // must pass the length. The match is copied deeply because each listed id is cleared at
        // the end of its round.
        if (id.identifierType == UA_NODEIDTYPE_STRING &&
            std::string(reinterpret_cast<char*>(id.identifier.string.data), id.identifier.string.length) ==
                "idblocks_0")
            UA_NodeId_copy(&id, &object);
        UA_NodeId_clear(&id);
    }
    ASSERT_FALSE(UA_NodeId_isNull(&object));
    const UA_UInt16 ns = object.namespaceIndex;
    // UA_NODEID_STRING only points at the given characters. That suits string literals, and such
    // an id must not be cleared.
    auto node = [ns](const char* id) { return UA_NODEID_STRING(ns, const_cast<char*>(id)); };
    // Gives 0 for anything but a UInt32 scalar, so a poll can go on until the variable has its
    // value. The number is copied out before the variant that owns it is cleared.
    auto number = [&](const char* id) {
        UA_Variant v;
        client.readValue(node(id), v);
        UA_UInt32 n = UA_Variant_hasScalarType(&v, &UA_TYPES[UA_TYPES_UINT32]) ? *static_cast<UA_UInt32*>(v.data) : 0;
        UA_Variant_clear(&v);
        return n;
    };
    auto flag = [&](const char* id) {
        UA_Variant v;
        client.readValue(node(id), v);
        bool b = UA_Variant_hasScalarType(&v, &UA_TYPES[UA_TYPES_BOOLEAN]) && *static_cast<UA_Boolean*>(v.data);
        UA_Variant_clear(&v);
        return b;
    };
    auto alarms = [&] {
        UA_Variant v;
        client.readValue(node("AlarmsList.idblocks_0"), v);
        std::vector<DecodedAlarm> out;
        TestClient::decodeAlarms(v, out);
        UA_Variant_clear(&v);
        return out;
    };

    // The 700 comes from the unit's reply and the 9 from the printer's, so passing this shows that
    // both connections have delivered a status.
    ASSERT_TRUE(eventually([&] { return number("total_counter") == 700 && number("printer_buffer_qty") == 9; },
                           std::chrono::seconds(30)))
        << vexo.output();
    EXPECT_EQ(number("partial_counter"), 7u);
    EXPECT_EQ(number("accumulated_counter"), 70u);
    EXPECT_FALSE(flag("ready"));  // "Scanner error"
    EXPECT_TRUE(flag("idblocks_conn_status"));
    EXPECT_TRUE(flag("printer_conn_status"));
    // The whole list is compared, so an additional alarm or another order also fails.
    ASSERT_TRUE(eventually([&] {
        return alarms() == std::vector<DecodedAlarm>{{104, 2, 1, "Scanner error"}, {202, 1, 0, "Low ribbon level warning"}};
    })) << alarms().size();

    // reset_counter 1: the unit gets the set-counters frame with the partial counter kept.
    const std::string reset = text(macsa::setCountersRequest(7, 0));
    unit.reply(reset, {text(macsa::buildFrame({0x8B, 0x00}))});
    UA_Byte which = 1;
    UA_Variant in;
    // The variant borrows the local variable instead of copying it: which must outlive the call,
    // and in must not be cleared.
    UA_Variant_setScalar(&in, &which, &UA_TYPES[UA_TYPES_BYTE]);
    size_t outSize = 0;
    UA_Variant* out = nullptr;
    // The call blocks until the server answers. The output array then belongs to the test, which
    // frees it with UA_Array_delete after reading the result.
    EXPECT_EQ(UA_Client_call(client.get(), object, node("reset_counter"), 1, &in, &outSize, &out),
              UA_STATUSCODE_GOOD);
    ASSERT_EQ(outSize, 1u);
    EXPECT_EQ(*static_cast<UA_UInt32*>(out[0].data), 0u);
    UA_Array_delete(out, outSize, &UA_TYPES[UA_TYPES_VARIANT]);
    EXPECT_TRUE(unit.waitForReceived(reset));

    client.disconnect();
    vexo.signal(SIGINT);
    EXPECT_EQ(vexo.waitExit(), 2);
    // One client each, gone with the program.
    EXPECT_EQ(unit.connectionCount(), 1u);
    EXPECT_EQ(printer.connectionCount(), 1u);
    // The peers may notice the closed sockets a little after the process has ended, so this waits
    // instead of checking once.
    EXPECT_TRUE(unit.waitFor([&] { return unit.openConnections() == 0 && printer.openConnections() == 0; }));
    UA_NodeId_clear(&object);
}

}  // namespace
}  // namespace vexo::test
