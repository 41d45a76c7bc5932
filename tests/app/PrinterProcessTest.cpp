// The console program with a Zebra and a SATO label printer, each on a scripted TCP
// peer on loopback, seen through a real OPC UA client: both objects come up
// connected, their status polls reach the variables, and a method call reaches the
// printer.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "machines/OPCUATestClient.h"
#include "printers/PrinterTestSupport.h"
#include "support/ChildProgram.h"
#include "support/ProcessSettings.h"
#include "support/TcpPeer.h"
#include "support/TempDir.h"

namespace vexo::test {
namespace {

// Each printer's type name also serves as its alias. The OPC UA server is entered first, ahead of
// the two printers whose objects it shows.
std::string printerSettings(uint16_t zebraPort, uint16_t satoPort) {
    auto printer = [](const char* type, const char* id, uint16_t port) {
        return std::string("\t\t<device type=\"") + type + "\" id=\"" + id + "\" alias=\"" + type +
               "\"><conn><config type=\"IP\">127.0.0.1</config><config type=\"PORT\">" + std::to_string(port) +
               "</config></conn></device>\n";
    };
    ProcessSettings settings;
    settings.devices = "<device type=\"OPCUAServerDevice\" id=\"011\" alias=\"OPCUA\"><conn/></device>\n" +
                       printer("ZebraPrinterDevice", "104", zebraPort) + printer("SATOPrinterDevice", "105", satoPort);
    return settings.text();
}

// The polls are checked first, from the scripted replies to the OPC UA variables, then the way
// back with one method call, and last that the program lets go of both printers.
TEST(PrinterProcess, ZebraAndSatoAppearOnTheOpcUaServerAndTakeMethodCalls) {
    TempDir dir;
    TcpPeer zebraPeer, satoPeer;
    // The counts differ, 21 and 22, so values swapped between the printers would be noticed. The
    // SATO count is sent as the digits 000022 and must arrive as the number 22.
    zebraPeer.reply("~HS", {zebraReply(0x80, 21)});
    satoPeer.reply("\x05", {satoReply('A', "000022")});
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the program starts.
    std::ofstream(dir.file("settings.xml")) << printerSettings(zebraPeer.port(), satoPeer.port());
    const uint16_t opcPort = freeLoopbackPort();
    ChildProgram vexo(VEXO_BINARY_DIR "/vexo", dir.path());
    ASSERT_TRUE(vexo.ok());
    ASSERT_TRUE(vexo.start({}, {{"TZ", "UTC"},
                                {"VEXO_COMMAND_RUNNER", "record"},
                                {"VEXO_OPCUA_PORT", std::to_string(opcPort)},
                                {"VEXO_OPCUA_HOST", "127.0.0.1"},
                                {"TARVEX_LOG_FILE", dir.file("log.txt")}}));

    TestClient client;
    ASSERT_TRUE(eventually([&] { return client.connect(opcPort) == UA_STATUSCODE_GOOD; }, std::chrono::seconds(30)))
        << vexo.output();
    // Returns a deep copy that the caller must clear, or the null id when no object of that name
    // is there yet, which lets the caller simply ask again.
    auto find = [&](const std::string& name) {
        UA_NodeId found = UA_NODEID_NULL;
        for (auto& id : client.children(UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                                        UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES))) {
            if (id.identifierType == UA_NODEIDTYPE_STRING &&
                std::string(reinterpret_cast<char*>(id.identifier.string.data), id.identifier.string.length) == name)
                UA_NodeId_copy(&id, &found);
            UA_NodeId_clear(&id);
        }
        return found;
    };
    // The server may answer before the printers' objects are added.
    UA_NodeId zebra = UA_NODEID_NULL, sato = UA_NODEID_NULL;
    ASSERT_TRUE(eventually(
        [&] {
            // Only an id still missing is looked up again; overwriting one already found would
            // leak its string.
            if (UA_NodeId_isNull(&zebra)) zebra = find("zebra_0");
            if (UA_NodeId_isNull(&sato)) sato = find("sato_0");
            return !UA_NodeId_isNull(&zebra) && !UA_NodeId_isNull(&sato);
        },
        std::chrono::seconds(30)))
        << vexo.output();

    // Both printers use the same string id for this variable, and only the namespace index of the
    // object's id tells them apart. A missing or differently typed value reads as 0, which keeps
    // the wait below going.
    auto quantity = [&](const UA_NodeId& object) {
        UA_Variant v;
        client.readValue(UA_NODEID_STRING(object.namespaceIndex, const_cast<char*>("printer_buffer_qty")), v);
        UA_UInt32 q = UA_Variant_hasScalarType(&v, &UA_TYPES[UA_TYPES_UINT32]) ? *static_cast<UA_UInt32*>(v.data) : 0;
        UA_Variant_clear(&v);
        return q;
    };
    // Gives false for anything but a Boolean scalar that holds true. The type check comes first,
    // so the data pointer is not read for an empty variant.
    auto flag = [&](const UA_NodeId& object, const char* name) {
        UA_Variant v;
        client.readValue(UA_NODEID_STRING(object.namespaceIndex, const_cast<char*>(name)), v);
        bool b = UA_Variant_hasScalarType(&v, &UA_TYPES[UA_TYPES_BOOLEAN]) && *static_cast<UA_Boolean*>(v.data);
        UA_Variant_clear(&v);
        return b;
    };
    // Each count comes from that printer's own reply, so after this both have been polled and the
    // flags can be read.
    ASSERT_TRUE(eventually([&] { return quantity(zebra) == 21 && quantity(sato) == 22; }, std::chrono::seconds(30)))
        << vexo.output();
    EXPECT_TRUE(flag(zebra, "printer_conn_status"));
    EXPECT_TRUE(flag(sato, "printer_conn_status"));
    EXPECT_FALSE(flag(zebra, "ready"));  // head up
    EXPECT_TRUE(flag(sato, "ready"));

    // False asks for a stop, which the Zebra must receive as ~PP, the ZPL pause command.
    UA_Boolean stop = false;
    UA_Variant in;
    // The variant only points at stop, which therefore has to live until the call returns, and in
    // is not cleared.
    UA_Variant_setScalar(&in, &stop, &UA_TYPES[UA_TYPES_BOOLEAN]);
    size_t outSize = 0;
    UA_Variant* out = nullptr;
    EXPECT_EQ(UA_Client_call(client.get(), zebra,
                             UA_NODEID_STRING(zebra.namespaceIndex, const_cast<char*>("set_start_stop")), 1, &in,
                             &outSize, &out),
              UA_STATUSCODE_GOOD);
    // Guards the access to out[0] below, which needs at least one output value.
    ASSERT_EQ(outSize, 1u);
    EXPECT_EQ(*static_cast<UA_UInt32*>(out[0].data), 0u);
    // The outputs were allocated for the caller by UA_Client_call, so they are released here,
    // after the last read.
    UA_Array_delete(out, outSize, &UA_TYPES[UA_TYPES_VARIANT]);
    EXPECT_TRUE(zebraPeer.waitForReceived("~PP"));

    client.disconnect();
    // The orderly end after SIGINT gives exit status 2, so a crash or an early exit with another
    // status fails here.
    vexo.signal(SIGINT);
    EXPECT_EQ(vexo.waitExit(), 2);
    // The printers saw one client each, and it went away with the program.
    EXPECT_EQ(zebraPeer.connectionCount(), 1u);
    EXPECT_TRUE(zebraPeer.waitFor([&] { return zebraPeer.openConnections() == 0 && satoPeer.openConnections() == 0; }));
    // Both ids are the deep copies made by find(), with strings of their own to free.
    UA_NodeId_clear(&zebra);
    UA_NodeId_clear(&sato);
}

}  // namespace
}  // namespace vexo::test
