// The console program with one PLC connector against its real peer on loopback (the
// FINS simulator, Snap7's own server, an open62541 server): the block's DB message
// reaches a real TLS WebSocket server.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "machines/S7TestServer.h"
#include "machines/UaTestServer.h"
#include "machines/fins/FinsSimulator.h"
#include "support/ChildProgram.h"
#include "support/LinkTestServer.h"
#include "support/ProcessSettings.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// The directory is shared by all runs within a test, so settings.xml and q.db stay in it from one
// run to the next unless replaced or removed.
class PlcProcess : public ::testing::Test {
protected:
    // Builds the settings anew on each call, so no device or block of an earlier case is carried
    // over.
    void writeSettings(const std::string& url, const std::string& device, const std::string& block) {
        vexo::test::ProcessSettings settings;
        settings.serial = vexo::test::encryptedSerial();
        settings.serverUrl = url;
        settings.set("SYSTEM_DATABLOCK_ACTIVE", "0");
        settings.devices = device;
        settings.sqliteQueue(dir.file("q.db"));
        settings.memory = block;
        settings.write(dir.file("settings.xml"));
    }

    vexo::test::TempDir dir;
};

}  // namespace

// The three PLC peers are started once and stay up throughout, while each case gets its own
// server, settings and program run.
TEST_F(PlcProcess, EachConnectorsBlockReachesTheServer) {
    vexo::fins::Simulator fins;
    // A DWORD takes two words, low word first: 4464 + 1 * 65536 = 70000. The third word is the
    // WORD value 7.
    fins.setWords("D100", {4464, 1, 7});
    const int finsPort = fins.start();

    vexo::testing::S7TestServer s7;
    // S7 data is big-endian: 00 2A is 42, and 00 01 11 70 is 65536 + 4464 = 70000.
    const std::vector<uint8_t> db5 = {0x00, 0x2A, 0x00, 0x01, 0x11, 0x70};
    std::copy(db5.begin(), db5.end(), s7.area(vexo::testing::S7TestServer::DB, 5).begin());
    const int s7Port = s7.start();

    vexo::testing::UaTestServer ua;
    // The message carries decimal text, so 0x1234 is expected as 4660.
    ua.add<UA_UInt16>("W", &UA_TYPES[UA_TYPES_UINT16], 0x1234);
    ua.add<UA_UInt32>("D", &UA_TYPES[UA_TYPES_UINT32], 70000);
    const int uaPort = ua.start();

    // The extra entries go inside the conn element, after the port; the S7 case uses this for its
    // rack and slot.
    auto conn = [](int port, const std::string& more = "") {
        return "<conn><config type=\"IP\">127.0.0.1</config><config type=\"PORT\">" + std::to_string(port) +
               "</config>" + more + "</conn>";
    };
    struct Case {
        std::string name, device, block, expected;
    } cases[] = {
        {"FINS", "<device type=\"FinsDevice\" id=\"070\" alias=\"PLC\">" + conn(finsPort) + "</device>",
         R"(<datablock id="FINS" db="D100" name="FINS" device="070" permissions="R" sendcondition="1">
			<data type="DWORD" name="D"/><data type="WORD" name="W"/></datablock>)",
         "DB GW0001;FINS;70000;7;"},
        {"S7",
         "<device type=\"SiemensS7Device\" id=\"080\" alias=\"PLC\">" +
             conn(s7Port, "<config type=\"RACK\">0</config><config type=\"SLOT\">2</config>") + "</device>",
         R"(<datablock id="S7" db="DB5" name="S7" device="080" permissions="R" sendcondition="1">
			<data type="WORD" name="W"/><data type="DWORD" name="D"/></datablock>)",
         "DB GW0001;S7;42;70000;"},
        {"OPC UA", "<device type=\"OPCUAClientDevice\" id=\"090\" alias=\"PLC\">" + conn(uaPort) + "</device>",
         R"(<datablock id="UA" db="UA" name="UA" device="090" permissions="R" sendcondition="1">
			<data type="WORD" name="W" index="1"/><data type="DWORD" name="D" index="1"/></datablock>)",
         "DB GW0001;UA;4660;70000;"},
    };
    // The key the serial number is encrypted with is the program's too.
    const auto environment = vexo::test::linkEnvironment(dir);
    // Must come before writeSettings(), which encrypts the serial number in the test's own
    // process.
    vexo::test::exportEnvironment(environment);
    vexo::test::ChildProgram program(VEXO_BINARY_DIR "/vexo", dir.path());
    ASSERT_TRUE(program.ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Messages left in the queue by the previous case would otherwise be sent to the new
        // server. In the first round there is no file, which fs::remove does not treat as an
        // error.
        fs::remove(dir.file("q.db"));
        vexo::test::LinkTestServer server;
        writeSettings(server.url(), c.device, c.block);
        ASSERT_TRUE(program.start({}, environment));
        // The server's texts are looked at until the block's message came (the program
        // ending first is a failure).
        const bool arrived = program.waitUntil([&] { return !server.firstReceived(c.expected).empty(); });
        // Not an assertion, so that after a failure the program is still interrupted and waited
        // for before the next case starts it again.
        EXPECT_TRUE(arrived) << program.output();
        program.signal(SIGINT);
        EXPECT_EQ(program.waitExit(), 2) << program.output();
    }
}
