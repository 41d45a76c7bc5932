// The console program with a FOCAS device on the simulated controller and the gateway
// board in production mode on the fake board driver (inputs read from a file the test
// writes): the FOCAS block's DB message and the PROD message of a board cycle reach a
// real TLS WebSocket server on loopback.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/ChildProgram.h"
#include "support/LinkTestServer.h"
#include "support/ProcessSettings.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

class CncBoardProcess : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(program.ok());
        // The key the serial number is encrypted with is the program's too.
        vexo::test::exportEnvironment(vexo::test::linkEnvironment(dir));
    }

    std::map<std::string, std::string> environment() {
        auto env = vexo::test::linkEnvironment(dir);
        env["VEXO_FOCAS_SIMULATION"] = "aut=1;run=3;emergency=0;seqnum=70000;6711=42;";
        env["VEXO_BOARD_FAKE_INPUTS"] = dir.file("inputs");
        return env;
    }

    // Input 5 (EMERG, active low) stays on; input 0 is the cycle input.
    void setInputs(bool cycle) {
        std::ofstream(dir.file("inputs.tmp")) << (cycle ? "10000100" : "00000100") << "\n";
        fs::rename(dir.file("inputs.tmp"), dir.file("inputs"));
    }

    void writeSettings(const std::string& url) {
        vexo::test::ProcessSettings settings;
        settings.serial = vexo::test::encryptedSerial();
        settings.serverUrl = url;
        settings.set("PRODUCTION_ACTIVE", "1")
            .set("SYSTEM_DATABLOCK_ACTIVE", "0")
            .set("MIN_MILLISECONDS_CYCLE", "0")
            .set("VEXOBOARD_START_OFFSET_MILLIS", "1500")
            .set("VEXOBOARD_END_OFFSET_MILLIS", "100")
            .set("INPUT_OFFSET_MILLIS", "20");
        settings.devices = R"(<device type="FocasDevice" id="020" alias="CNC">
			<conn><config type="IP">127.0.0.1</config><config type="SIMULATED">1</config></conn>
		</device>
		<device type="VexoBoardDevice" id="005" alias="BOARD">
			<conn/>
		</device>)";
        settings.sqliteQueue(dir.file("q.db"));
        settings.memory = R"(<datablock id="FOCAS" name="FOCAS" device="020" permissions="R" sendcondition="1">
			<data type="WORD" name="AUTO"/>
			<data type="WORD" name="RUN"/>
			<data type="WORD" name="EMERG"/>
			<data type="WORD" name="BLOCK"/>
			<data type="DWORD" name="COUNTER"/>
		</datablock>
		<datablock id="VEXO" name="PRODUCTION" device="005" permissions="R">
			<data type="BYTE" name="PRODUCTION_STATUS"/>
			<data type="DWORD" name="PRODUCTION_COUNT"/>
		</datablock>)";
        settings.write(dir.file("settings.xml"));
    }

    // The first received text that starts with the prefix, or "" when the program ended
    // before one came.
    std::string waitForText(const std::string& prefix) {
        std::string text;
        program.waitUntil([&] { return !(text = server->firstReceived(prefix)).empty(); });
        return text;
    }

    vexo::test::TempDir dir;
    vexo::test::ChildProgram program{VEXO_BINARY_DIR "/vexo", dir.path()};
    std::unique_ptr<vexo::test::LinkTestServer> server;
};

}  // namespace

TEST_F(CncBoardProcess, FocasValuesAndBoardCyclesReachTheServer) {
    setInputs(false);
    server = std::make_unique<vexo::test::LinkTestServer>();
    writeSettings(server->url());
    ASSERT_TRUE(program.start({}, environment()));

    // AUTO 1, RUN 3, EMERG 0, BLOCK 70000 kept in 16 bits, COUNTER from parameter 6711.
    std::string db = waitForText("DB GW0001;FOCAS;");
    ASSERT_FALSE(db.empty()) << program.output();
    EXPECT_EQ(db.rfind("DB GW0001;FOCAS;1;3;0;4464;42;", 0), 0u) << db;

    // Three pulses on the cycle input within one cycle: one PROD with three pieces.
    for (int pulse = 0; pulse < 3; ++pulse) {
        setInputs(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        setInputs(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::string prod = waitForText("PROD GW0001;");
    ASSERT_FALSE(prod.empty()) << program.output();
    // PROD serial;start;end;piece;0;count;side
    std::vector<std::string> fields;
    std::stringstream ss(prod);
    for (std::string f; std::getline(ss, f, ';');) fields.push_back(f);
    ASSERT_EQ(fields.size(), 7u) << prod;
    EXPECT_EQ(fields[5], "3") << prod;

    const std::string out = program.output();
    EXPECT_NE(out.find("VexoBoardDevice Connected"), std::string::npos);
    EXPECT_NE(out.find("Connecting FOCAS Device done."), std::string::npos);

    ASSERT_TRUE(program.signal(SIGINT));
    EXPECT_EQ(program.waitExit(), 2) << program.output();
}
