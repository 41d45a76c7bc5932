/*
 * Builds the XML text of a settings file from plain fields, and the environment a program under
 * test runs with. Callers adjust the fields, then text() joins them and write() stores the result.
 * Strings go into the XML exactly as given, so callers supply text that is already valid there.
 * Order matters for the serial number: its key has to be in this process's environment before it
 * is encrypted.
 */
#include "support/ProcessSettings.h"

#include <cstdlib>
#include <fstream>

#include "core/PackedText.h"
#include "support/LinkTestServer.h"
#include "support/TempDir.h"

namespace vexo::test {

ProcessSettings& ProcessSettings::set(const std::string& key, const std::string& value) {
    // The first entry with this key changes in place and the search ends there, so a new LOG_LEVEL
    // still stands ahead of INIT_SLEEP.
    for (auto& [k, v] : config) {
        if (k == key) {
            v = value;
            return *this;
        }
    }
    config.emplace_back(key, value);
    return *this;
}

ProcessSettings& ProcessSettings::drop(const std::string& key) {
    // Removes every entry with the key; an unknown key changes nothing.
    std::erase_if(config, [&](const auto& entry) { return entry.first == key; });
    return *this;
}

ProcessSettings& ProcessSettings::sqliteQueue(const std::string& path) {
    // Replaces the whole queues content, so the in-memory default goes too.
    queues = "<queue type=\"QueueSQlite\" key=\"001\">" + path + "</queue>";
    return *this;
}

namespace {

// "<name/>" when empty, else the entries on their own lines inside the element.
std::string section(const std::string& name, const std::string& entries) {
    if (entries.empty()) return "\t<" + name + "/>\n";
    return "\t<" + name + ">\n\t\t" + entries + "\n\t</" + name + ">\n";
}

}  // namespace

std::string ProcessSettings::text() const {
    std::string configuration;
    auto entry = [&](const std::string& key, const std::string& value) {
        configuration += "\t\t<config type=\"" + key + "\">" + value + "</config>\n";
    };
    if (!serial.empty()) entry("SERIAL_NUMBER", serial);
    for (const auto& [key, value] : config) entry(key, value);
    // The server link comes first; `devices` can only add to it.
    std::string deviceList = "\t\t<device type=\"WebSocketClientDevice\" id=\"001\" alias=\"SERVER\">\n"
                           "\t\t\t<conn><config type=\"IP\">" + serverUrl + "</config></conn>\n"
                           "\t\t</device>\n";
    if (!devices.empty()) deviceList += "\t\t" + devices + "\n";
    return "<?xml version=\"1.0\"?>\n<settings>\n\t<system/>\n"
           "\t<configuration>\n" + configuration + "\t</configuration>\n"
           "\t<devices>\n" + deviceList + "\t</devices>\n" +
           section("queues", queues) + section("memory", memory) + section("expressions", expressions) +
           "\t<maintenances/>\n</settings>\n";
}

void ProcessSettings::write(const std::string& path) const { std::ofstream(path) << text(); }

std::string minimalSettings(const std::string& logLevel, const std::string& queues) {
    ProcessSettings settings;
    settings.set("LOG_LEVEL", logLevel);
    settings.queues = queues;
    return settings.text();
}

std::map<std::string, std::string> linkEnvironment(const TempDir& dir) {
    // A key for the tests only.
    return {{"VEXO_SERIAL_AES_KEY", "00112233445566778899aabbccddeeff"},
            {"VEXO_SERIAL_AES_IV", "0f0e0d0c0b0a09080706050403020100"},
            {"TARVEX_CA_FILE", testCertificates().caFile},
            {"TARVEX_LOG_FILE", dir.file("log.txt")},
            {"VEXO_COMMAND_RUNNER", "record"}};
}

void exportEnvironment(const std::map<std::string, std::string>& environment) {
    // The final 1 makes setenv replace a value that is already set.
    for (const auto& [key, value] : environment) ::setenv(key.c_str(), value.c_str(), 1);
}

// Encryption yields raw bytes; base64 turns them into characters that can stand in the XML.
std::string encryptedSerial(const std::string& plain) { return base64Encode(aesEncrypt(plain)); }

}  // namespace vexo::test
