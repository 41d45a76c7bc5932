// The console program with a FOCAS device on the simulated controller and the gateway
// board in production mode on the fake board driver (inputs read from a file the test
// writes): the FOCAS block's DB message and the PROD message of a board cycle reach a
// real TLS WebSocket server on loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/PackedText.h"
#include "support/LinkTestServer.h"
#include "support/TempDir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class CncBoardProcess : public ::testing::Test {
protected:
    void SetUp() override {
        program = dir.file("vexo");
        std::error_code ec;
        fs::create_hard_link(VEXO_BINARY_DIR "/vexo", program, ec);
        if (ec) fs::copy_file(VEXO_BINARY_DIR "/vexo", program, ec);
        ASSERT_FALSE(ec) << ec.message();
        ::setenv("VEXO_SERIAL_AES_KEY", "00112233445566778899aabbccddeeff", 1);
        ::setenv("VEXO_SERIAL_AES_IV", "0f0e0d0c0b0a09080706050403020100", 1);
        ::setenv("TARVEX_CA_FILE", vexo::test::testCertificates().caFile.c_str(), 1);
        ::setenv("TARVEX_LOG_FILE", dir.file("log.txt").c_str(), 1);
        ::setenv("VEXO_COMMAND_RUNNER", "record", 1);
        ::setenv("VEXO_FOCAS_SIMULATION", "aut=1;run=3;emergency=0;seqnum=70000;6711=42;", 1);
        ::setenv("VEXO_BOARD_FAKE_INPUTS", dir.file("inputs").c_str(), 1);
        serial = vexo::base64Encode(vexo::aesEncrypt("GW0001"));
    }
    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        for (const char* name : {"VEXO_FOCAS_SIMULATION", "VEXO_BOARD_FAKE_INPUTS"}) ::unsetenv(name);
    }

    // Input 5 (EMERG, active low) stays on; input 0 is the cycle input.
    void setInputs(bool cycle) {
        std::ofstream(dir.file("inputs.tmp")) << (cycle ? "10000100" : "00000100") << "\n";
        fs::rename(dir.file("inputs.tmp"), dir.file("inputs"));
    }

    void writeSettings(const std::string& url) {
        std::ofstream(dir.file("settings.xml")) << R"(<?xml version="1.0"?>
<settings>
	<system/>
	<configuration>
		<config type="SERIAL_NUMBER">)" << serial << R"(</config>
		<config type="LOG_LEVEL">2</config>
		<config type="INIT_SLEEP">0</config>
		<config type="LOOP_SLEEP">10</config>
		<config type="PRODUCTION_ACTIVE">1</config>
		<config type="SYSTEM_DATABLOCK_ACTIVE">0</config>
		<config type="MIN_MILLISECONDS_CYCLE">0</config>
		<config type="VEXOBOARD_START_OFFSET_MILLIS">1500</config>
		<config type="VEXOBOARD_END_OFFSET_MILLIS">100</config>
		<config type="INPUT_OFFSET_MILLIS">20</config>
	</configuration>
	<devices>
		<device type="WebSocketClientDevice" id="001" alias="SERVER">
			<conn><config type="IP">)" << url << R"(</config></conn>
		</device>
		<device type="FocasDevice" id="020" alias="CNC">
			<conn><config type="IP">127.0.0.1</config><config type="SIMULATED">1</config></conn>
		</device>
		<device type="VexoBoardDevice" id="005" alias="BOARD">
			<conn/>
		</device>
	</devices>
	<queues>
		<queue type="QueueSQlite" key="001">)" << dir.file("q.db") << R"(</queue>
	</queues>
	<memory>
		<datablock id="FOCAS" name="FOCAS" device="020" permissions="R" sendcondition="1">
			<data type="WORD" name="AUTO"/>
			<data type="WORD" name="RUN"/>
			<data type="WORD" name="EMERG"/>
			<data type="WORD" name="BLOCK"/>
			<data type="DWORD" name="COUNTER"/>
		</datablock>
		<datablock id="VEXO" name="PRODUCTION" device="005" permissions="R">
			<data type="BYTE" name="PRODUCTION_STATUS"/>
			<data type="DWORD" name="PRODUCTION_COUNT"/>
		</datablock>
	</memory>
	<expressions/>
	<maintenances/>
</settings>
)";
    }

    void start() {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, dir.file("out.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        char* argv[] = {program.data(), nullptr};
        ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    }

    // The first received text that starts with the prefix, or "" (a failure guard only:
    // the limit is generous).
    std::string waitForText(const std::string& prefix) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < end) {
            for (const auto& r : server->received())
                if (r.rfind(prefix, 0) == 0) return r;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "";
    }

    vexo::test::TempDir dir;
    std::string program;
    std::string serial;
    pid_t pid = -1;
    std::unique_ptr<vexo::test::LinkTestServer> server;
};

}  // namespace

TEST_F(CncBoardProcess, FocasValuesAndBoardCyclesReachTheServer) {
    setInputs(false);
    server = std::make_unique<vexo::test::LinkTestServer>();
    writeSettings(server->url());
    start();

    // AUTO 1, RUN 3, EMERG 0, BLOCK 70000 kept in 16 bits, COUNTER from parameter 6711.
    std::string db = waitForText("DB GW0001;FOCAS;");
    ASSERT_FALSE(db.empty()) << readFile(dir.file("out.txt"));
    EXPECT_EQ(db.rfind("DB GW0001;FOCAS;1;3;0;4464;42;", 0), 0u) << db;

    // Three pulses on the cycle input within one cycle: one PROD with three pieces.
    for (int pulse = 0; pulse < 3; ++pulse) {
        setInputs(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        setInputs(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::string prod = waitForText("PROD GW0001;");
    ASSERT_FALSE(prod.empty()) << readFile(dir.file("out.txt"));
    // PROD serial;start;end;piece;0;count;side
    std::vector<std::string> fields;
    std::stringstream ss(prod);
    for (std::string f; std::getline(ss, f, ';');) fields.push_back(f);
    ASSERT_EQ(fields.size(), 7u) << prod;
    EXPECT_EQ(fields[5], "3") << prod;

    const std::string out = readFile(dir.file("out.txt"));
    EXPECT_NE(out.find("VexoBoardDevice Connected"), std::string::npos);
    EXPECT_NE(out.find("Connecting FOCAS Device done."), std::string::npos);

    ::kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    pid = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2) << readFile(dir.file("out.txt"));
}
