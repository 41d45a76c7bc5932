#pragma once
// The byte protocol of a MACSA ID "IDBlocks" print-and-apply unit: request frames,
// reply framing, the status reply and the alarm table of its error and warning words.
//
// Frame (both directions): short form 02 01 n payload check 04 (n = 0x00 stands for
// 256), long form 01 00 01 nHigh nLow payload check 04; check = XOR of the payload.
// A reply is framed by the length in its header, never by the first 0x04: data bytes
// (a counter of 4, the "Stop error" bit alone) are often 0x04.
#include <cstdint>
#include <string>
#include <vector>

#include "machines/OPCUAServerDevice.h"

namespace vexo::macsa {

using Bytes = std::vector<uint8_t>;

// XOR of bytes[start .. start+count-1], stopping early at the end of the vector.
uint8_t xorChecksum(const Bytes& bytes, std::size_t start, std::size_t count);
// Throws std::length_error for a payload above 65535 bytes.
Bytes buildFrame(const Bytes& payload, bool forceLong = false);

Bytes statusRequest();
Bytes startRequest();
Bytes stopRequest();
// Sets both cycle counters; a reset of one counter carries the other's present value.
Bytes setCountersRequest(uint32_t partial, uint32_t accumulated);

// Length of the first complete reply at the start of `buffered`, 0 while incomplete.
// Bytes that do not start a frame header are framed up to the first 0x04, so the
// stream finds its way back to the next reply.
std::size_t replyLength(const std::string& buffered);

struct UnitStatus {
    uint32_t partial = 0;
    uint32_t accumulated = 0;
    uint32_t total = 0;
    uint32_t errors1 = 0;
    uint32_t errors2 = 0;
    uint32_t warnings = 0;
    uint8_t errorPriority = 0;
    uint8_t warningPriority = 0;
    bool operator==(const UnitStatus&) const = default;
};

enum class ReplyKind {
    Status,        // a valid status reply; `status` holds it
    NotValidated,  // a status reply whose validation byte is not 0x01
    Command,       // the answer to start or stop
    Ignored,       // too short, or another code (the counter-reset answer included)
};

struct Reply {
    ReplyKind kind = ReplyKind::Ignored;
    UnitStatus status;
};

Reply parseReply(const std::string& reply);

struct AlarmRow {
    int word;  // 0 errors1, 1 errors2, 2 warnings
    int bit;
    uint16_t code;
    uint8_t severity;
    const char* text;
};
const std::vector<AlarmRow>& alarmTable();

// The alarms of the words, in table order, with the priority flag from the
// priority bytes (high nibble: byte index, low nibble: bit within the byte).
std::vector<AlarmRecord> unitAlarms(const UnitStatus& status);

}  // namespace vexo::macsa
