/*
 * Builds the request frames, cuts replies out of the receive buffer and turns a status reply into
 * alarm records. Outgoing, the request builders pass a payload to buildFrame, which adds header,
 * checksum and end byte. Incoming, replyLength says how many buffered bytes form one reply,
 * parseReply reads its fields into a UnitStatus, and unitAlarms matches the error and warning
 * words against the alarm table. The functions keep no state between calls; the only static data
 * is the constant table.
 */
#include "printers/MACSAIDProtocol.h"

#include <stdexcept>

namespace vexo::macsa {

namespace {

constexpr uint8_t END = 0x04;
// The last field parseReply reads is the byte at index 44, so a status reply needs at least 45
// bytes.
constexpr std::size_t STATUS_REPLY_MIN = 45;

// Least significant byte first. The caller must make sure that at + 3 is inside the string. Each
// char goes through uint8_t first, because a signed char of 0x80 or more would otherwise spread
// ones over the higher bytes.
uint32_t le32(const std::string& s, std::size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

void appendLe32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The priority byte that names bit n of a 64-bit field.
uint8_t priorityCode(int n) { return static_cast<uint8_t>((n / 8) * 16 + (n % 8)); }

}  // namespace

// Comparing i - start with count, instead of i with start + count, cannot overflow for a large
// count. A start beyond the end gives 0.
uint8_t xorChecksum(const Bytes& bytes, std::size_t start, std::size_t count) {
    uint8_t x = 0;
    for (std::size_t i = start; i < bytes.size() && i - start < count; ++i) x ^= bytes[i];
    return x;
}

// Example: the stop payload 8A 01 becomes 02 01 02 8A 01 8B 04, where 8B is 8A XOR 01.
Bytes buildFrame(const Bytes& payload, bool forceLong) {
    const std::size_t n = payload.size();
    if (n > 0xFFFF) throw std::length_error("MACSA IDBlocks payload above 65535 bytes");
    Bytes frame;
    frame.reserve(n + 7);
    // A payload of exactly 256 bytes still takes the short form: its length byte wraps to 0x00,
    // which replyLength reads back as 256.
    if (n > 256 || forceLong) {
        frame = {0x01, 0x00, 0x01, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xFF)};
    } else {
        frame = {0x02, 0x01, static_cast<uint8_t>(n & 0xFF)};
    }
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.push_back(xorChecksum(payload, 0, n));
    frame.push_back(END);
    return frame;
}

Bytes statusRequest() { return buildFrame({0x01}); }
Bytes startRequest() { return buildFrame({0x8A, 0x00}); }
Bytes stopRequest() { return buildFrame({0x8A, 0x01}); }

// The payload is 9 bytes: the code, then partial and accumulated with the low byte first. A
// partial of 300 goes out as 2C 01 00 00.
Bytes setCountersRequest(uint32_t partial, uint32_t accumulated) {
    Bytes payload{0x8B};
    appendLe32(payload, partial);
    appendLe32(payload, accumulated);
    return buildFrame(payload);
}

std::size_t replyLength(const std::string& b) {
    if (b.empty()) return 0;
    const auto at = [&b](std::size_t i) { return static_cast<uint8_t>(b[i]); };
    if (at(0) == 0x02) {
        // Too few bytes to read the length yet: answer 0 and let the buffer grow, instead of
        // falling through to the search for 0x04.
        if (b.size() < 3) return 0;
        if (at(1) == 0x01) {
            const std::size_t n = at(2) == 0 ? 256 : at(2);
            // Three header bytes, the checksum and the end byte make the 5. A length byte of 0x2A
            // gives a reply of 47 bytes; with 46 buffered the result is still 0.
            return b.size() >= n + 5 ? n + 5 : 0;
        }
    } else if (at(0) == 0x01) {
        if (b.size() < 5) return 0;
        if (at(1) == 0x00 && at(2) == 0x01) {
            const std::size_t n = static_cast<std::size_t>(at(3)) << 8 | at(4);
            // Five header bytes, the checksum and the end byte make the 7. Length bytes 01 2C mean
            // 300, so the reply takes 307 bytes.
            return b.size() >= n + 7 ? n + 7 : 0;
        }
    }
    // Also reached when the first byte looks like a header but the following ones do not match.
    // Without an end byte the result stays 0 until one arrives.
    const auto end = b.find(static_cast<char>(END));
    return end == std::string::npos ? 0 : end + 1;
}

Reply parseReply(const std::string& r) {
    Reply out;
    if (r.size() < 5) return out;
    // In the short form index 3 is the first payload byte, the code, and index 4 the second. The
    // offsets below count from the start of the frame, not of the payload.
    const auto code = static_cast<uint8_t>(r[3]);
    if (code == 0x8A) {
        out.kind = ReplyKind::Command;
    } else if (code == 0x01) {
        if (static_cast<uint8_t>(r[4]) != 0x01) {
            out.kind = ReplyKind::NotValidated;
        } else if (r.size() >= STATUS_REPLY_MIN) {
            out.kind = ReplyKind::Status;
            out.status.partial = le32(r, 9);
            out.status.accumulated = le32(r, 13);
            out.status.total = le32(r, 17);
            out.status.errors1 = le32(r, 21);
            out.status.errors2 = le32(r, 25);
            out.status.warnings = le32(r, 29);
            out.status.errorPriority = static_cast<uint8_t>(r[41]);
            out.status.warningPriority = static_cast<uint8_t>(r[44]);
        }
    }
    return out;
}

const std::vector<AlarmRow>& alarmTable() {
    // Built once, on the first call, and kept until the program ends, so the returned reference
    // stays valid. The row order is the order of the records from unitAlarms.
    static const std::vector<AlarmRow> table = {
        {0, 0, 100, 2, "Parameter error"},
        {0, 1, 101, 2, "Emergency stop error"},
        {0, 2, 102, 2, "Stop error"},
        {0, 4, 103, 2, "Cabinet door opened"},
        {0, 5, 104, 2, "Scanner error"},
        {0, 6, 105, 2, "Papel broken error"},
        {0, 8, 106, 2, "Hall2 sensor error"},
        {0, 9, 107, 2, "Hall1 sensor error"},
        {0, 10, 108, 2, "Cylinder1 Home error"},
        {0, 11, 109, 2, "Cylinder2 Home error"},
        {0, 12, 110, 2, "Cylinder3 Home error"},
        {0, 13, 111, 2, "Cylinder4 Home error"},
        {0, 14, 112, 2, "Cylinder5 Home error"},
        {0, 15, 113, 2, "Cylinder1 End error"},
        {0, 16, 114, 2, "Cylinder2 End error"},
        {0, 17, 115, 2, "Cylinder3 End error"},
        {0, 18, 116, 2, "Cylinder4 End error"},
        {0, 19, 117, 2, "Cylinder5 End error"},
        {0, 20, 118, 2, "PAD error"},
        {0, 21, 119, 2, "Applicator time error"},
        {0, 22, 120, 2, "Subapplicator time error"},
        {0, 23, 121, 2, "EEPROM reset error"},
        {0, 24, 122, 2, "Servos communication error"},
        {0, 25, 123, 2, "Home servos error"},
        {0, 26, 124, 2, "Servo1 error"},
        {0, 27, 125, 2, "Servo2 error"},
        {0, 28, 126, 2, "Servo3 error"},
        {0, 29, 127, 2, "Servos position error"},
        {0, 30, 128, 2, "PLC error"},
        {0, 31, 129, 2, "Stop servos error"},
        {1, 0, 130, 2, "SendProgServo error"},
        {1, 1, 131, 2, "Product error"},
        {1, 2, 132, 2, "Label fall error"},
        {1, 3, 133, 2, "MII3 (EOP) missing error"},
        {1, 4, 134, 2, "PLC critical stop error"},
        {1, 5, 135, 2, "PLC  XY error"},
        {1, 6, 136, 2, "PLC axis 1 limit error"},
        {1, 7, 137, 2, "PLC axis 2 limit error"},
        {1, 8, 138, 2, "Label on pad error"},
        {1, 24, 139, 2, "Printer error"},
        {1, 25, 140, 2, "Printer Not Ready error"},
        {1, 26, 141, 2, "Printer No Label error"},
        {1, 27, 142, 2, "Printer No Ribbon error"},
        {1, 28, 143, 2, "Printer poweroff error"},
        {2, 0, 200, 1, "Scanner bad read warning"},
        {2, 1, 201, 1, "Low labels level warning"},
        {2, 2, 202, 1, "Low ribbon level warning"},
        {2, 3, 203, 1, "Starting"},
        {2, 4, 204, 1, "Stopping"},
        {2, 5, 205, 1, "Label on pad warning"},
        {2, 6, 206, 1, "Label missing warning"},
    };
    return table;
}

std::vector<AlarmRecord> unitAlarms(const UnitStatus& s) {
    const uint32_t words[3] = {s.errors1, s.errors2, s.warnings};
    std::vector<AlarmRecord> records;
    for (const AlarmRow& row : alarmTable()) {
        // Only bits with a row become alarms; bit 3 of errors1, for one, has none and is passed
        // over. The shift is on an unsigned 1 because the table goes up to bit 31.
        if (!(words[row.word] & (1u << row.bit))) continue;
        bool known = false;
        // One record per code: if two rows shared a code, the first one set would win.
        for (const auto& r : records) known = known || r.code == row.code;
        if (known) continue;
        const bool warning = row.word == 2;
        // The two error words count as one 64-bit field, so errors2 starts at 32, while warnings
        // count from 0 and have their own priority byte. Example: "Printer error" is bit 24 of
        // errors2, n = 56, byte 7 bit 0, so it gets the flag when errorPriority is 0x70.
        const int n = warning ? row.bit : row.word * 32 + row.bit;
        const uint8_t priority = warning ? s.warningPriority : s.errorPriority;
        records.push_back(AlarmRecord{row.code, row.severity, static_cast<uint8_t>(priority == priorityCode(n)),
                                      row.text});
    }
    return records;
}

}  // namespace vexo::macsa
