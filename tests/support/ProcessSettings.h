#pragma once
// Settings files and environments for the programs that process tests start (see
// support/ChildProgram.h).
//
// ProcessSettings is the whole settings file; its defaults are the smallest file a
// program runs with: no pauses, no production thread, a server link to a loopback
// port nobody listens on, queue "001" in memory. A test changes only what it needs:
//
//     ProcessSettings settings;
//     settings.serial = encryptedSerial();              // with linkEnvironment's key
//     settings.serverUrl = server.url();                // a LinkTestServer
//     settings.set("PRODUCTION_ACTIVE", "1");
//     settings.devices = "<device type=\"...\" id=\"020\" alias=\"X\"><conn/></device>";
//     settings.memory = "<datablock id=\"B\" .../>";
//     settings.write(dir.file("settings.xml"));
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vexo::test {

class TempDir;

struct ProcessSettings {
    // SERIAL_NUMBER as the file holds it (encrypted); the first <config> entry when set.
    std::string serial;
    // The other <config> entries, in this order.
    std::vector<std::pair<std::string, std::string>> config{
        {"LOG_LEVEL", "2"}, {"INIT_SLEEP", "0"}, {"LOOP_SLEEP", "10"}, {"PRODUCTION_ACTIVE", "0"}};
    // The address of the server link, device "001".
    std::string serverUrl = "ws://127.0.0.1:1/";
    std::string devices;      // <device> entries after the server link's
    std::string queues = "<queue type=\"QueueMemory\" key=\"001\"/>";
    std::string memory;       // <datablock> entries
    std::string expressions;  // <expression> entries

    // Sets a <config> entry: its value where it stands, or a new entry at the end.
    ProcessSettings& set(const std::string& key, const std::string& value);
    // Removes a <config> entry, so that the program's default holds.
    ProcessSettings& drop(const std::string& key);
    // Queue "001" in an SQLite file at `path`.
    ProcessSettings& sqliteQueue(const std::string& path);

    std::string text() const;
    // Writes text() to `path` (settings.xml in the program's directory).
    void write(const std::string& path) const;
};

// The defaults with the given log level and queues section content.
std::string minimalSettings(const std::string& logLevel, const std::string& queues);

// The environment of a program that talks to a LinkTestServer: the serial-number key
// and IV, the test CA, the log file "<dir>/log.txt" and the recording command runner.
std::map<std::string, std::string> linkEnvironment(const TempDir& dir);
// Puts the entries into this process's own environment as well (encryptedSerial
// reads the key from there).
void exportEnvironment(const std::map<std::string, std::string>& environment);
// `plain` encrypted as SERIAL_NUMBER holds it, with the key in this process's
// environment (exportEnvironment(linkEnvironment(dir)) first).
std::string encryptedSerial(const std::string& plain = "GW0001");

}  // namespace vexo::test
