#pragma once
// The connection entries of one device of the settings file (the `config` children of
// its `conn` element: type attribute and text), as the settings loader found them.
// Each connector reads the keys it uses into a params struct of its own, with its own
// defaults; a key it does not know is simply never asked for.
#include <string>
#include <utility>
#include <vector>

namespace vexo {

struct ConnectionParams;

class DeviceSettings {
public:
    // A later entry with the same key wins, as when the loader assigned them in turn.
    void add(std::string key, std::string value);
    bool has(const std::string& key) const;
    // The text of the key, or `fallback` when the entry has no such key.
    std::string text(const std::string& key, const std::string& fallback = "") const;
    // The number of the key as the C library reads it (leading blanks skipped,
    // trailing text ignored, "x" is 0, clamped to int), or `fallback` when absent.
    int number(const std::string& key, int fallback = 0) const;
    // True only for the exact text "1".
    bool flag(const std::string& key) const;

    const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

    // The C library's reading of a decimal number, clamped to int.
    static int toInt(const std::string& text);

private:
    const std::string* find(const std::string& key) const;
    std::vector<std::pair<std::string, std::string>> entries_;
};

// IP and PORT, the keys that say where a connector's peer is. The params struct of each
// network connector derives from it (or is it) and says what the two mean there and
// which port 0 stands for.
struct AddressParams {
    std::string ip;  // IP
    int port = 0;    // PORT

    // Reads IP and PORT into this struct.
    void readAddress(const DeviceSettings& settings);
    static AddressParams fromSettings(const DeviceSettings& settings);
};

// The shared connection fields of the devices that have no params struct of their own
// yet (printers, server link, OPC UA server): IP, PORT, USERNAME, PASSWORD, RACK, SLOT,
// IP2, PORT2, SIMULATED.
ConnectionParams connectionParamsFrom(const DeviceSettings& settings);

}  // namespace vexo
