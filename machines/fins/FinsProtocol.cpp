/*
 * Turns addresses, TCP packets and command frames into bytes and back, and statuses into text,
 * with no state kept between calls. An address passes through parseAddress() and checkRange(),
 * then memoryAreaCommand() builds the frame and tcpPacket() wraps it. On the way back
 * parseTcpHeader() judges the packet, and parseReply() or parseReadReply() compares the frame with
 * the header of its request, so the caller has to keep that header until the answer is in.
 */
#include "machines/fins/FinsProtocol.h"

#include <cctype>
#include <cstdio>

namespace vexo::fins {

namespace {

// errorText() searches this table after masking off the flag bits, so a code has to be entered
// here without bits 15, 7 and 6.
struct EndCodeText {
    uint16_t code;
    const char* text;
};

// End codes of the FINS command reference (main code, sub code).
constexpr EndCodeText kEndCodes[] = {
    {0x0001, "service canceled"},
    {0x0101, "local node not in network"},
    {0x0102, "token timeout"},
    {0x0103, "retries failed"},
    {0x0104, "too many send frames"},
    {0x0105, "node address range error"},
    {0x0106, "node address duplication"},
    {0x0201, "destination node not in network"},
    {0x0202, "unit missing"},
    {0x0203, "third node missing"},
    {0x0204, "destination node busy"},
    {0x0205, "response timeout"},
    {0x0301, "communications controller error"},
    {0x0302, "CPU unit error"},
    {0x0303, "controller error"},
    {0x0304, "unit number error"},
    {0x0401, "undefined command"},
    {0x0402, "not supported by model or version"},
    {0x0501, "destination address setting error"},
    {0x0502, "no routing tables"},
    {0x0503, "routing table error"},
    {0x0504, "too many relays"},
    {0x1001, "command too long"},
    {0x1002, "command too short"},
    {0x1003, "elements and data do not match"},
    {0x1004, "command format error"},
    {0x1005, "header error"},
    {0x1101, "area classification missing"},
    {0x1102, "access size error"},
    {0x1103, "address range error"},
    {0x1104, "address range exceeded"},
    {0x1106, "program missing"},
    {0x1109, "relational error"},
    {0x110A, "duplicate data access"},
    {0x110B, "response too long"},
    {0x110C, "parameter error"},
    {0x2002, "protected"},
    {0x2003, "table missing"},
    {0x2004, "data missing"},
    {0x2005, "program missing"},
    {0x2006, "file missing"},
    {0x2007, "data mismatch"},
    {0x2101, "read-only"},
    {0x2102, "protected"},
    {0x2103, "cannot register"},
    {0x2201, "not possible during execution"},
    {0x2202, "not possible while running"},
    {0x2203, "wrong PLC mode"},
    {0x2301, "file device missing"},
    {0x2302, "memory missing"},
    {0x2303, "clock missing"},
    {0x2502, "memory error"},
    {0x2601, "no protection"},
    {0x2602, "incorrect password"},
    {0x3001, "no access right"},
    {0x4001, "service aborted"},
};

struct TcpErrorText {
    uint32_t code;
    const char* text;
};

constexpr TcpErrorText kTcpErrors[] = {
    {0x01, "the header is not FINS"},
    {0x02, "the data length is too long"},
    {0x03, "the command is not supported"},
    {0x20, "all connections are in use"},
    {0x21, "the node is already connected"},
    {0x22, "protected node accessed from an unknown address"},
    {0x23, "the client node address is out of range"},
    {0x24, "client and server use the same node address"},
    {0x25, "no node address left to assign"},
};

// Two spellings of one area share the other three fields, so "DM100" and "D100" parse to equal
// addresses. `words` is also the first word number refused: W511 is accepted, W512 is not.
struct Area {
    const char* name;     // as written in an address
    const char* canonical;
    uint8_t code;
    uint32_t words;
};

// Longer names first, so "CIO" and "DM" are not taken for shorter ones.
constexpr Area kAreas[] = {
    {"CIO", "CIO", 0xB0, 6144},
    {"DM", "D", 0x82, 32768},
    {"D", "D", 0x82, 32768},
    {"WR", "W", 0xB1, 512},
    {"W", "W", 0xB1, 512},
    {"HR", "H", 0xB2, 1536},
    {"H", "H", 0xB2, 1536},
    {"AR", "A", 0xB3, 960},
    {"A", "A", 0xB3, 960},
};

constexpr uint8_t kEmBankCode = 0xA0;  // bank n is 0xA0 + n
constexpr uint32_t kEmWords = 32768;
constexpr int kEmBanks = 13;           // banks 0 to C

std::string hex4(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04X", v & 0xFFFFu);
    return b;
}

// Only the text is raised to upper case, so the prefix has to be given in capitals. The cast
// matters because toupper() is undefined for negative char values.
bool startsWithNoCase(std::string_view text, const char* prefix) {
    size_t i = 0;
    for (; prefix[i]; ++i)
        if (i >= text.size() || std::toupper(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

// A decimal word number of at most five digits, the whole rest of the text.
bool parseWord(std::string_view digits, uint32_t& out) {
    // Five digits reach 99999 at most, so the sum below cannot overflow. Leading zeros count as
    // digits: "00100" gives 100, but "000100" is refused. `out` is written only on success.
    if (digits.empty() || digits.size() > 5) return false;
    uint32_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    out = v;
    return true;
}

void setWhy(std::string* why, std::string text) {
    if (why) *why = std::move(text);
}

}  // namespace

std::string errorText(int status) {
    if (status == kOk) return "success";
    // The ranges are tested from the top down: an end code status is also above kTcpError and
    // would be reported as a TCP error in the other order.
    if (status >= kEndCode) {
        unsigned raw = static_cast<unsigned>(status - kEndCode);
        // Bit 7 of each byte flags a relay error or a fatal CPU error, bit 6 of the
        // sub code a non-fatal CPU error: the code itself is what is left.
        uint16_t code = static_cast<uint16_t>(raw & 0x7F3F);
        // The search takes the masked code, the text shows the raw one: 0x1143 is found as 0x1103
        // and gives "end code 0x1143: address range error".
        for (const auto& e : kEndCodes)
            if (e.code == code) return "end code 0x" + hex4(raw) + ": " + e.text;
        return "end code 0x" + hex4(raw);
    }
    if (status >= kTcpError) {
        uint32_t code = static_cast<uint32_t>(status - kTcpError);
        for (const auto& e : kTcpErrors)
            if (e.code == code) return "FINS/TCP error " + std::to_string(code) + ": " + e.text;
        return "FINS/TCP error " + std::to_string(code);
    }
    switch (status) {
        case kBadAddress: return "invalid memory area address";
        case kAddressRange: return "address range exceeded";
        case kNotConnected: return "not connected";
        case kResolveFailed: return "host name not resolved";
        case kConnectFailed: return "connection failed";
        case kTimeout: return "no answer in time";
        case kPeerClosed: return "connection closed by the PLC";
        case kSendFailed: return "send failed";
        case kReceiveFailed: return "receive failed";
        case kBadHeader: return "invalid FINS/TCP header";
        case kBadReply: return "reply does not match the request";
        case kNoWords: return "no words requested";
        default: return "error " + std::to_string(status);
    }
}

std::optional<Address> parseAddress(std::string_view text, std::string* why) {
    if (startsWithNoCase(text, "E")) {
        // In "EM2_100" the bank starts at index 2 and the underscore is at 3, which leaves one
        // digit: bank 2, area "E2", code 0xA2, word 100.
        size_t i = startsWithNoCase(text, "EM") ? 2 : 1;
        size_t underscore = text.find('_', i);
        // One or two bank digits pass, so "E0C_5" means bank 12, while "E10_5" is read as
        // hexadecimal 16 and fails the kEmBanks test below.
        if (underscore != std::string_view::npos && underscore > i && underscore - i <= 2) {
            int bank = 0;
            bool ok = true;
            for (size_t k = i; k < underscore; ++k) {
                int c = std::toupper(static_cast<unsigned char>(text[k]));
                int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
                if (d < 0) ok = false;
                bank = bank * 16 + (d < 0 ? 0 : d);
            }
            uint32_t word = 0;
            // Testing the bank here also keeps the index into the thirteen-character string below
            // within bounds.
            if (ok && bank < kEmBanks && parseWord(text.substr(underscore + 1), word)) {
                if (word >= kEmWords) {
                    setWhy(why, "word " + std::to_string(word) + " is beyond the EM bank");
                    return std::nullopt;
                }
                Address a;
                a.area = "E" + std::string(1, "0123456789ABC"[bank]);
                a.areaCode = static_cast<uint8_t>(kEmBankCode + bank);
                a.word = word;
                a.areaWords = kEmWords;
                return a;
            }
        }
        setWhy(why, "an EM address is E<bank 0-C>_<word>, such as E0_100");
        return std::nullopt;
    }
    for (const auto& area : kAreas) {
        if (!startsWithNoCase(text, area.name)) continue;
        uint32_t word = 0;
        // A failed parse moves on to the next name: "DMX" fails as DM, then as D because "MX" is
        // no number, and ends at the general reason after the loop.
        if (!parseWord(text.substr(std::char_traits<char>::length(area.name)), word)) continue;
        if (word >= area.words) {
            setWhy(why, "word " + std::to_string(word) + " is beyond the " + area.canonical + " area (" +
                            std::to_string(area.words) + " words)");
            return std::nullopt;
        }
        Address a;
        a.area = area.canonical;
        a.areaCode = area.code;
        a.word = word;
        a.areaWords = area.words;
        return a;
    }
    setWhy(why, "not a FINS word address (D, CIO, W, H, A or E<bank>_ followed by the word number)");
    return std::nullopt;
}

int checkRange(const Address& address, size_t count, std::string* why) {
    if (count == 0) {
        setWhy(why, "no words to transfer");
        return kNoWords;
    }
    // The first test keeps the subtraction in the second from wrapping below zero. In the 512
    // words of W, 2 words from W510 fit (512 - 2 = 510), while 3 words do not, since 510 is above
    // 509.
    if (count > address.areaWords || address.word > address.areaWords - count) {
        setWhy(why, std::to_string(count) + " words from " + address.area + std::to_string(address.word) +
                        " pass the end of the area (" + std::to_string(address.areaWords) + " words)");
        return kAddressRange;
    }
    return kOk;
}

uint16_t getU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// The casts come before the shifts because a byte is promoted to signed int, where 0x80 or more
// shifted by 24 does not fit.
uint32_t getU32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
void putU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
void putU32(std::vector<uint8_t>& out, uint32_t v) {
    putU16(out, static_cast<uint16_t>(v >> 16));
    putU16(out, static_cast<uint16_t>(v));
}

// Needs 16 readable bytes at `p`. `out` is untouched when the magic is wrong, but already filled
// when only the length is refused.
int parseTcpHeader(const uint8_t* p, TcpHeader& out) {
    if (p[0] != 'F' || p[1] != 'I' || p[2] != 'N' || p[3] != 'S') return kBadHeader;
    out.length = getU32(p + 4);
    out.command = getU32(p + 8);
    out.error = getU32(p + 12);
    // The length includes the command and error fields, so it cannot be below 8. The largest
    // packet accepted is 4104 bytes in all.
    if (out.length < 8 || out.length > kMaxPacketLength) return kBadHeader;
    return kOk;
}

std::vector<uint8_t> tcpPacket(uint32_t command, uint32_t error, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out;
    out.reserve(kTcpHeaderSize + data.size());
    for (char c : {'F', 'I', 'N', 'S'}) out.push_back(static_cast<uint8_t>(c));
    // The magic and the length field itself are not counted: 4 data bytes give a length of 12 in a
    // packet of 20 bytes.
    putU32(out, static_cast<uint32_t>(8 + data.size()));
    putU32(out, command);
    putU32(out, error);
    for (uint8_t b : data) out.push_back(b);
    return out;
}

// The order has to stay the one in which getFrameHeader() reads the ten bytes back.
void putFrameHeader(std::vector<uint8_t>& out, const FrameHeader& h) {
    for (uint8_t b : {h.icf, h.rsv, h.gct, h.dna, h.da1, h.da2, h.sna, h.sa1, h.sa2, h.sid}) out.push_back(b);
}

FrameHeader getFrameHeader(const uint8_t* p) {
    FrameHeader h;
    h.icf = p[0];
    h.rsv = p[1];
    h.gct = p[2];
    h.dna = p[3];
    h.da1 = p[4];
    h.da2 = p[5];
    h.sna = p[6];
    h.sa1 = p[7];
    h.sa2 = p[8];
    h.sid = p[9];
    return h;
}

FrameHeader replyHeader(const FrameHeader& request) {
    FrameHeader h;
    // The 0x80 of a command plus the response bit 0x40, without which parseReply() refuses the
    // frame.
    h.icf = 0xC0;
    h.rsv = 0;
    h.gct = 2;
    h.dna = request.sna;
    h.da1 = request.sa1;
    h.da2 = request.sa2;
    h.sna = request.dna;
    h.sa1 = request.da1;
    h.sa2 = request.da2;
    h.sid = request.sid;
    return h;
}

// `words` is read only for a write and then has to hold `count` values. Word and count are cut to
// 16 bits, so ranges have to be checked before this call. A read of two words from D100 gives 01
// 01 82 00 64 00 00 02 after the header.
std::vector<uint8_t> memoryAreaCommand(const FrameHeader& h, bool write, uint8_t areaCode, uint32_t word,
                                       size_t count, const uint16_t* words) {
    std::vector<uint8_t> out;
    out.reserve(kFrameHeaderSize + 8 + (write ? 2 * count : 0));
    putFrameHeader(out, h);
    out.push_back(0x01);
    out.push_back(write ? 0x02 : 0x01);
    out.push_back(areaCode);
    putU16(out, static_cast<uint16_t>(word));
    out.push_back(0);  // bit: word access
    putU16(out, static_cast<uint16_t>(count));
    if (write)
        for (size_t i = 0; i < count; ++i) putU16(out, words[i]);
    return out;
}

// On success `data` points into the buffer at `p` and is valid only as long as that buffer is. On
// failure neither output is written.
int parseReply(const uint8_t* p, size_t n, const FrameHeader& request, uint8_t mrc, uint8_t src,
               const uint8_t** data, size_t* dataLen) {
    if (n < kFrameHeaderSize + 4) return kBadReply;
    FrameHeader h = getFrameHeader(p);
    // Of the addresses only the node numbers are compared. A late answer to an earlier request is
    // turned away here as long as that request had another SID.
    if ((h.icf & 0x40) == 0 || h.sid != request.sid || h.sa1 != request.da1 || h.da1 != request.sa1 ||
        p[kFrameHeaderSize] != mrc || p[kFrameHeaderSize + 1] != src)
        return kBadReply;
    uint16_t end = getU16(p + kFrameHeaderSize + 2);
    // The status keeps the flag bits, so the raw end code can still be shown. With flags alone,
    // such as 0x0040, the masked value is 0 and the reply counts as a success.
    if ((end & 0x7F3F) != 0) return kEndCode + end;
    *data = p + kFrameHeaderSize + 4;
    *dataLen = n - kFrameHeaderSize - 4;
    return kOk;
}

int parseReadReply(const uint8_t* p, size_t n, const FrameHeader& request, uint16_t* out, size_t count) {
    const uint8_t* data = nullptr;
    size_t len = 0;
    int rc = parseReply(p, n, request, 0x01, 0x01, &data, &len);
    if (rc != kOk) return rc;
    // The size has to match exactly: 2 words need 4 data bytes. Testing it before the copy leaves
    // `out` unchanged on a failure.
    if (len != 2 * count) return kBadReply;
    for (size_t i = 0; i < count; ++i) out[i] = getU16(data + 2 * i);
    return kOk;
}

}  // namespace vexo::fins
