#pragma once
// Shared pieces of the MACSA ID unit tests and benchmark: bytes as text and as
// hexadecimal, and status replies as the unit sends them.
#include <cstdio>
#include <string>

#include "printers/MACSAIDProtocol.h"

namespace vexo::test {

inline std::string text(const macsa::Bytes& b) { return std::string(b.begin(), b.end()); }

// "02 01 8A" for the bytes 0x02 0x01 0x8A.
inline std::string hexBytes(const std::string& s) {
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

// A status reply: 42 payload bytes in a short frame (47 bytes); `valid` is the
// validation byte.
inline std::string statusReply(const macsa::UnitStatus& s, uint8_t valid = 0x01) {
    macsa::Bytes p(42, 0);
    p[0] = 0x01;
    p[1] = valid;
    auto put = [&p](std::size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) p[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put(6, s.partial);
    put(10, s.accumulated);
    put(14, s.total);
    put(18, s.errors1);
    put(22, s.errors2);
    put(26, s.warnings);
    p[38] = s.errorPriority;
    p[41] = s.warningPriority;
    return text(macsa::buildFrame(p));
}

}  // namespace vexo::test
