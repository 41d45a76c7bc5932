/*
 * Keeps a device's settings as key and value pairs in a plain vector and reads them back as text,
 * number or flag. The lookups by key all go through find(), and the params readers at the end copy
 * fixed keys into plain structs.
 */
#include "machines/DeviceSettings.h"

#include <climits>
#include <cstdlib>

#include "machines/IDevice.h"

namespace vexo {

void DeviceSettings::add(std::string key, std::string value) {
    // Replacing in place keeps each key unique, so find() can stop at its first match.
    for (auto& [k, v] : entries_) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    entries_.emplace_back(std::move(key), std::move(value));
}

// The pointer leads into entries_: a later add() may move or overwrite the text behind it, so
// callers use it at once.
const std::string* DeviceSettings::find(const std::string& key) const {
    for (const auto& [k, v] : entries_)
        if (k == key) return &v;
    return nullptr;
}

bool DeviceSettings::has(const std::string& key) const { return find(key) != nullptr; }

std::string DeviceSettings::text(const std::string& key, const std::string& fallback) const {
    const std::string* v = find(key);
    return v ? *v : fallback;
}

int DeviceSettings::toInt(const std::string& s) {
    // strtoll itself stops at the 64-bit limits, so even longer digit strings reach the clamp:
    // "99999999999" gives INT_MAX.
    long long v = std::strtoll(s.c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// The fallback covers a missing key only; a key present with empty text gives 0.
int DeviceSettings::number(const std::string& key, int fallback) const {
    const std::string* v = find(key);
    return v ? toInt(*v) : fallback;
}

bool DeviceSettings::flag(const std::string& key) const {
    const std::string* v = find(key);
    return v && *v == "1";
}

void AddressParams::readAddress(const DeviceSettings& s) {
    ip = s.text("IP");
    port = s.number("PORT");
}

AddressParams AddressParams::fromSettings(const DeviceSettings& s) {
    AddressParams p;
    p.readAddress(s);
    return p;
}

ConnectionParams connectionParamsFrom(const DeviceSettings& s) {
    ConnectionParams p;
    p.ip = s.text("IP");
    p.port = s.number("PORT");
    p.username = s.text("USERNAME");
    p.password = s.text("PASSWORD");
    p.rack = s.number("RACK");
    p.slot = s.number("SLOT");
    p.ip2 = s.text("IP2");
    p.port2 = s.number("PORT2");
    p.simulated = s.flag("SIMULATED");
    return p;
}

}  // namespace vexo
