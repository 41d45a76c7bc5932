// The console program with one PLC connector against its real peer on loopback (the
// FINS simulator, Snap7's own server, an open62541 server): the block's DB message
// reaches a real TLS WebSocket server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/PackedText.h"
#include "machines/S7TestServer.h"
#include "machines/UaTestServer.h"
#include "machines/fins/FinsSimulator.h"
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

class PlcProcess : public ::testing::Test {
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
        serial = vexo::base64Encode(vexo::aesEncrypt("GW0001"));
    }
    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    void writeSettings(const std::string& url, const std::string& device, const std::string& block) {
        std::ofstream(dir.file("settings.xml")) << R"(<?xml version="1.0"?>
<settings>
	<system/>
	<configuration>
		<config type="SERIAL_NUMBER">)" << serial << R"(</config>
		<config type="LOG_LEVEL">2</config>
		<config type="INIT_SLEEP">0</config>
		<config type="LOOP_SLEEP">10</config>
		<config type="PRODUCTION_ACTIVE">0</config>
		<config type="SYSTEM_DATABLOCK_ACTIVE">0</config>
	</configuration>
	<devices>
		<device type="WebSocketClientDevice" id="001" alias="SERVER">
			<conn><config type="IP">)" << url << R"(</config></conn>
		</device>
		)" << device << R"(
	</devices>
	<queues>
		<queue type="QueueSQlite" key="001">)" << dir.file("q.db") << R"(</queue>
	</queues>
	<memory>
		)" << block << R"(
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

    // The first received text that starts with the prefix, or "" (a failure guard only).
    std::string waitForText(const std::string& prefix) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < end) {
            for (const auto& r : server->received())
                if (r.rfind(prefix, 0) == 0) return r;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "";
    }

    void stop() {
        ::kill(pid, SIGINT);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        pid = -1;
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2) << readFile(dir.file("out.txt"));
    }

    vexo::test::TempDir dir;
    std::string program;
    std::string serial;
    pid_t pid = -1;
    std::unique_ptr<vexo::test::LinkTestServer> server;
};

}  // namespace

TEST_F(PlcProcess, EachConnectorsBlockReachesTheServer) {
    vexo::fins::Simulator fins;
    fins.setWords("D100", {4464, 1, 7});
    const int finsPort = fins.start();

    vexo::testing::S7TestServer s7;
    const std::vector<uint8_t> db5 = {0x00, 0x2A, 0x00, 0x01, 0x11, 0x70};
    std::copy(db5.begin(), db5.end(), s7.area(vexo::testing::S7TestServer::DB, 5).begin());
    const int s7Port = s7.start();

    vexo::testing::UaTestServer ua;
    ua.add<UA_UInt16>("W", &UA_TYPES[UA_TYPES_UINT16], 0x1234);
    ua.add<UA_UInt32>("D", &UA_TYPES[UA_TYPES_UINT32], 70000);
    const int uaPort = ua.start();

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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir.file("q.db"));
        fs::remove(dir.file("out.txt"));
        server = std::make_unique<vexo::test::LinkTestServer>();
        writeSettings(server->url(), c.device, c.block);
        start();
        std::string db = waitForText(c.expected);
        EXPECT_FALSE(db.empty()) << readFile(dir.file("out.txt"));
        stop();
        server.reset();
    }
}
