#pragma once
// Base of every server command, in either direction. A command the gateway sends
// composes its whole text once, in its constructor, and hands it out with
// getMessage(); a received text becomes a command object through ParseCommand,
// and the link state machine acts on the object by its command id.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vexo {

// Command ids the link compares. An id is the word's position in CommandWsTable
// except for "ERR PONG" (position 8, id 10), "PROD OK" (9, id 8) and
// "PROD ERR" (10, id 9).
namespace CommandWsId {
inline constexpr std::int32_t NONE = -1;  // a new object, or a refused request
inline constexpr std::int32_t NFC = 0;
inline constexpr std::int32_t PROD = 1;
inline constexpr std::int32_t EMERG = 2;
inline constexpr std::int32_t AUTH = 3;
inline constexpr std::int32_t AUTH_OK = 4;
inline constexpr std::int32_t AUTH_ERR = 5;
inline constexpr std::int32_t PING = 6;
inline constexpr std::int32_t PONG = 7;
inline constexpr std::int32_t PROD_OK = 8;
inline constexpr std::int32_t PROD_ERR = 9;
inline constexpr std::int32_t PONG_ERR = 10;
inline constexpr std::int32_t EMERG_OK = 11;
inline constexpr std::int32_t EMERG_ERR = 12;
inline constexpr std::int32_t DB_WRITE = 13;
inline constexpr std::int32_t DB = 14;
inline constexpr std::int32_t DB_OK = 15;
inline constexpr std::int32_t DB_ERR = 16;
inline constexpr std::int32_t TEST = 17;
inline constexpr std::int32_t IDLE = 18;
inline constexpr std::int32_t IDLE_OK = 19;
inline constexpr std::int32_t IDLE_ERR = 20;
inline constexpr std::int32_t START = 21;
inline constexpr std::int32_t START_OK = 22;
inline constexpr std::int32_t START_ERR = 23;
inline constexpr std::int32_t CONFIG = 24;
inline constexpr std::int32_t CONFIG_S = 25;
inline constexpr std::int32_t ALARM = 26;
inline constexpr std::int32_t DEVSTAT = 27;
inline constexpr std::int32_t CMD_OK = 28;
inline constexpr std::int32_t CMD_ERR = 29;
inline constexpr std::int32_t DEBUG = 30;
inline constexpr std::int32_t NEW_VERSION = 31;
inline constexpr std::int32_t NETSTAT = 32;
inline constexpr std::int32_t SETMODE = 33;
inline constexpr std::int32_t VPN = 34;
inline constexpr std::int32_t VPNSTAT = 35;
inline constexpr std::int32_t MAN = 36;
inline constexpr std::int32_t SDMAN = 37;
inline constexpr std::int32_t SDMANOK = 38;
inline constexpr std::int32_t HIS = 39;
}  // namespace CommandWsId

class CommandWsBase {
public:
    CommandWsBase() = default;
    // Virtual operations in slot order: getArguments, ParseData, destructor.
    virtual std::vector<std::string> getArguments() = 0;
    // Fills a received command from the fields after its word; false refuses them.
    virtual bool ParseData(const std::vector<std::string>& fields, std::size_t count) = 0;
    virtual ~CommandWsBase() = default;

    std::int32_t getCommandId() const { return commandId_; }
    void setCommandId(std::int32_t id) { commandId_ = id; }
    std::uint16_t getParamCount() const { return paramCount_; }
    void setParamCount(std::uint16_t count) { paramCount_ = count; }

private:
    std::int32_t commandId_ = CommandWsId::NONE;
    std::uint16_t paramCount_ = 0;
};

// Turns one received text ("WORD;field;field...") into a command, or an empty
// pointer (nothing in the text, an unknown or send-only word, "EMERG"). A
// command whose ParseData refused its fields is still returned; a refused
// request carries no command id, so the link does not act on it (CONFIG_S
// keeps its id so that the link can answer "CONFIG_S ERR").
std::shared_ptr<CommandWsBase> ParseCommand(const std::string& text);

// Clock of the composed texts: milliseconds since 1970 (UTC). Tests inject a
// fixed clock; an empty function restores the system clock.
using CommandWsClock = std::function<std::int64_t()>;
void setCommandWsClock(CommandWsClock clock);
std::int64_t commandWsNowMillis();

}  // namespace vexo
