/*
 * Copies a fixed list of command words into each table object and then rewrites slot 4 with a
 * serial number, so that lookups by position and by word read the object's own copy.
 */
#include "link/CommandWsTable.h"

#include "core/ConfigManager.h"

namespace vexo {

namespace {
// Position 4 is filled with "AUTH " and the serial number when a table is built.
constexpr const char* kWords[CommandWsTable::SIZE] = {
    "NFC",      "PROD",     "EMERG",   "AUTH",      "",          "ERR AUTH",    "PING",
    "PONG",     "ERR PONG", "PROD OK", "PROD ERR",  "EMERG OK",  "EMERG ERR",   "DB WRITE",
    "DB",       "DB OK",    "DB ERR",  "TEST",      "IDLE",      "IDLE OK",     "IDLE ERR",
    "START",    "START OK", "START ERR", "CONFIG",  "CONFIG_S",  "ALARM",       "DEVSTAT",
    "CMD OK",   "CMD ERR",  "DEBUG",   "NEW_VERSION", "NETSTAT", "SETMODE",     "VPN",
    "VPNSTAT",  "MAN",      "SDMAN",   "SDMANOK",   "HIS"};
}  // namespace

CommandWsTable::CommandWsTable() : CommandWsTable(ConfigManager::getInstance()->getSerialNumber()) {}

CommandWsTable::CommandWsTable(const std::string& serialNumber) {
    for (std::size_t i = 0; i < SIZE; ++i) words_[i] = kWords[i];
    // Has to follow the loop, which puts the empty placeholder into slot 4. Slot 3 keeps the bare
    // "AUTH".
    words_[4] = "AUTH " + serialNumber;
}

// Scans from position 0 and compares whole strings, so "DB" gives 14 and does not match "DB WRITE"
// at 13.
int CommandWsTable::find(const std::string& word) const {
    for (std::size_t i = 0; i < SIZE; ++i)
        if (words_[i] == word) return static_cast<int>(i);
    return -1;
}

}  // namespace vexo
