#pragma once
// The gateway's fixed block, item and bit names and device identifiers, named once.
// Compare against these, never against a repeated literal.
namespace vexo {

// Queue and device identifiers. The queue name and the server-link device id share
// the value "001" but are separate constants.
inline constexpr const char* QUEUE_MAIN = "001";
inline constexpr const char* DEVICE_SERVER_LINK = "001";
inline constexpr const char* DEVICE_SYSTEM = "000";
inline constexpr const char* DEVICE_002 = "002";
inline constexpr const char* DEVICE_ALARMS = "003";
inline constexpr const char* DEVICE_005 = "005";
inline constexpr const char* DEVICE_006 = "006";
inline constexpr const char* DEVICE_007 = "007";
inline constexpr const char* DEVICE_008 = "008";
inline constexpr const char* DEVICE_009 = "009";
inline constexpr const char* DEVICE_010 = "010";
inline constexpr const char* DEVICE_TIMERS = "100";

// Block names.
inline constexpr const char* BLOCK_SYSTEM = "SYSTEM";
inline constexpr const char* BLOCK_ALARMS = "ALARMS";
inline constexpr const char* BLOCK_PRODUCTION = "PRODUCTION";
inline constexpr const char* BLOCK_PRODUCTION_MANAGEMENT = "PRODUCTION_MANAGEMENT";
inline constexpr const char* BLOCK_VEXO = "VEXO";

// Items of the SYSTEM block.
inline constexpr const char* ITEM_DATETIME = "DATETIME";
inline constexpr const char* ITEM_IS_ONLINE = "IS_ONLINE";
inline constexpr const char* ITEM_UPS_ACTIVE = "UPS_ACTIVE";
inline constexpr const char* ITEM_CADENCE = "CADENCE";
inline constexpr const char* ITEM_IN_CYCLE = "IN_CYCLE";
inline constexpr const char* ITEM_IN_EMERGENCY = "IN_EMERGENCY";
inline constexpr const char* ITEM_IN_IDLE = "IN_IDLE";

// Parts of execution-time variable names.
inline constexpr const char* EXECUTION_TIME = "EXECUTION_TIME";
inline constexpr const char* PREFIX_DATABLOCK = "DATABLOCK";
inline constexpr const char* PREFIX_EXPRESSION = "EXPRESSION";

// Expression evaluated once when added, never by the expression thread.
inline constexpr const char* EXPRESSION_ONCE_ID = "FC000";

// Items and bits of the PRODUCTION block.
inline constexpr const char* ITEM_PRODUCTION_COUNT = "PRODUCTION_COUNT";
inline constexpr const char* ITEM_PRODUCTION_STATUS = "PRODUCTION_STATUS";
inline constexpr const char* ITEM_PRODUCTION_SIDE = "PRODUCTION_SIDE";
inline constexpr const char* ITEM_STOP_TYPE = "STOP_TYPE";
inline constexpr const char* BIT_STATE_PIECE = "STATE_PIECE";
inline constexpr const char* BIT_CYCLE = "CYCLE";
inline constexpr const char* BIT_EMERG = "EMERG";
inline constexpr const char* BIT_SEND = "SEND";
inline constexpr const char* ITEM_PRODUCTION_MANAGEMENT_STATUS = "PRODUCTION_MANAGEMENT_STATUS";
inline constexpr const char* BIT_START_END_PRODUCTION = "START_END_PRODUCTION";

// I/O board items and input bits.
inline constexpr const char* ITEM_BOARD_DIGITAL_INPUTS = "BOARD_DIGITAL_INPUTS";
inline constexpr const char* ITEM_BOARD_DIGITAL_OUTPUTS = "BOARD_DIGITAL_OUTPUTS";
inline constexpr const char* BOARD_INPUT_BITS[8] = {"I0", "I1", "I2", "I3", "I4", "I5", "I6", "I7"};
// Input bits of the PRODUCTION block (a second set with the same values).
inline constexpr const char* PRODUCTION_INPUT_BITS[4] = {"I0", "I1", "I2", "I3"};

// Placeholder of sixteen characters for a missing network value.
inline constexpr const char* EMPTY_NETWORK_VALUE = "EMPTY_XXXXXXXXXX";

// Default server endpoint when the settings declare no server-link device. Only the
// scheme and port are fixed; the host belongs to the deployment
// (DeviceManager::defaultServerAddress).
inline constexpr const char* DEFAULT_SERVER_SCHEME = "wss";
inline constexpr int DEFAULT_SERVER_PORT = 4443;

}  // namespace vexo
