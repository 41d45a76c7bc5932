#pragma once
// FINS/TCP framing shared by the gateway's FINS client and the FINS simulator: the
// memory-area address parser of the word areas we use, the TCP packet header, the FINS
// command header, and the parser of a memory-area reply. Nothing here touches a socket.
//
// A TCP packet is "FINS", then three big-endian 32-bit fields: the length of what
// follows the length field, the command (0 node address request, 1 node address
// answer, 2 FINS frame, 3 frame error notice) and an error code. A FINS frame is the
// ten-byte header (ICF, RSV, GCT, DNA, DA1, DA2, SNA, SA1, SA2, SID), the two-byte
// command code (01 01 memory-area read, 01 02 memory-area write), and its parameters.
// A reply repeats the command code and adds a two-byte end code before its data.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::fins {

// Results of the client and the parser: 0 is success, small numbers are local
// failures, kTcpError | code an error field of a TCP packet, kEndCode | code an end
// code of the PLC. errorText() gives the text of each.
enum Status : int {
    kOk = 0,
    kBadAddress = 1,      // the address text names no word area we know
    kAddressRange = 2,    // address plus count lies beyond the area
    kNotConnected = 3,
    kResolveFailed = 4,
    kConnectFailed = 5,   // the system's reason is kept by the client
    kTimeout = 6,
    kPeerClosed = 7,
    kSendFailed = 8,
    kReceiveFailed = 9,
    kBadHeader = 10,      // not "FINS", or a length out of bounds
    kBadReply = 11,       // a reply that does not answer the request
    kNoWords = 12,        // a request for no word at all
    kTcpError = 0x1000,
    kEndCode = 0x10000,
};

std::string errorText(int status);

// The word areas of the CS/CJ series with their FINS area codes (word access).
struct Address {
    std::string area;     // "D", "CIO", "W", "H", "A" or "E<bank>"
    uint8_t areaCode = 0;
    uint32_t word = 0;
    uint32_t areaWords = 0;  // words in the area (the first address beyond it)
};

// Parses "D100", "DM100", "CIO5", "W20", "H3", "A448", "E0_100" or "EM2_100"
// (EM banks 0 to C, hexadecimal; letters in any case). Empty with a reason in `why`
// for anything else.
std::optional<Address> parseAddress(std::string_view text, std::string* why = nullptr);
// 0 when `count` words from the address lie inside the area; kNoWords or
// kAddressRange (with a reason in `why`) otherwise.
int checkRange(const Address& address, size_t count, std::string* why = nullptr);

// Words per read or write request: one frame stays far below every unit's limit.
constexpr size_t kMaxWordsPerRequest = 269;
constexpr uint16_t kDefaultPort = 9600;
// Longest TCP packet either side accepts (a full write frame is about 560 bytes).
constexpr uint32_t kMaxPacketLength = 4096;

constexpr uint32_t kCmdNodeRequest = 0;
constexpr uint32_t kCmdNodeAnswer = 1;
constexpr uint32_t kCmdFrame = 2;
constexpr uint32_t kCmdFrameError = 3;

struct TcpHeader {
    uint32_t length = 0;   // bytes after the length field
    uint32_t command = 0;
    uint32_t error = 0;
};
constexpr size_t kTcpHeaderSize = 16;

// Reads the 16-byte header; kBadHeader when the magic or the length is wrong.
int parseTcpHeader(const uint8_t* p, TcpHeader& out);
std::vector<uint8_t> tcpPacket(uint32_t command, uint32_t error, const std::vector<uint8_t>& data);

struct FrameHeader {
    uint8_t icf = 0x80, rsv = 0, gct = 2;
    uint8_t dna = 0, da1 = 0, da2 = 0;
    uint8_t sna = 0, sa1 = 0, sa2 = 0;
    uint8_t sid = 0;
};
constexpr size_t kFrameHeaderSize = 10;

void putFrameHeader(std::vector<uint8_t>& out, const FrameHeader& h);
FrameHeader getFrameHeader(const uint8_t* p);
// The header of the answer to a command frame.
FrameHeader replyHeader(const FrameHeader& request);

// A memory-area read (01 01) or write (01 02) command frame; `words` only for a write.
std::vector<uint8_t> memoryAreaCommand(const FrameHeader& h, bool write, uint8_t areaCode, uint32_t word,
                                       size_t count, const uint16_t* words = nullptr);

// Checks one received FINS frame against the request it answers (response flag, the
// addresses swapped, same SID and command code) and its end code. On success `data`
// and `dataLen` point at the bytes after the end code. Relay and CPU error flags of the
// end code do not make a failure by themselves.
int parseReply(const uint8_t* p, size_t n, const FrameHeader& request, uint8_t mrc, uint8_t src,
               const uint8_t** data, size_t* dataLen);
// parseReply for a memory-area read of `count` words, the words stored into `out`.
int parseReadReply(const uint8_t* p, size_t n, const FrameHeader& request, uint16_t* out, size_t count);

uint16_t getU16(const uint8_t* p);
uint32_t getU32(const uint8_t* p);
void putU16(std::vector<uint8_t>& out, uint16_t v);
void putU32(std::vector<uint8_t>& out, uint32_t v);

}  // namespace vexo::fins
