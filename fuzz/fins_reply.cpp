// FINS/TCP replies as a PLC (or anything at its address) may send them: the TCP header,
// a memory-area read or write reply against the request it should answer, and address
// texts from a received configuration. Nothing is read beyond the bytes given; a reply
// taken as good has exactly the words asked for.
#include <vector>

#include "fuzz/support/FuzzSupport.h"
#include "machines/fins/FinsProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vexo::fins;
    vexo::fuzz::quietLog();
    vexo::fuzz::Bytes in(data, size);
    FrameHeader request;
    request.da1 = in.byte();
    request.sa1 = in.byte();
    request.sid = in.byte();
    const std::size_t count = static_cast<std::size_t>(in.number(2) % (kMaxWordsPerRequest + 1));
    const std::string address = in.text(16);
    const std::size_t used = std::min<std::size_t>(size, 7 + address.size());
    const std::uint8_t* frame = data + used;
    const std::size_t frameSize = size - used;

    // The reply, in its own allocation so AddressSanitizer sees any read past it.
    std::vector<std::uint8_t> reply(frame, frame + frameSize);
    std::vector<std::uint16_t> words(count + 1, 0xABCD);
    const int rc = parseReadReply(reply.data(), reply.size(), request, words.data(), count);
    if (rc == kOk) FUZZ_CHECK(reply.size() == kFrameHeaderSize + 4 + 2 * count);
    FUZZ_CHECK(words[count] == 0xABCD);
    const std::uint8_t* body = nullptr;
    std::size_t bodyLen = 0;
    if (parseReply(reply.data(), reply.size(), request, 0x01, 0x02, &body, &bodyLen) == kOk)
        FUZZ_CHECK(body + bodyLen == reply.data() + reply.size());
    FUZZ_CHECK(!errorText(rc).empty());

    if (reply.size() >= kTcpHeaderSize) {
        TcpHeader header;
        if (parseTcpHeader(reply.data(), header) == kOk)
            FUZZ_CHECK(header.length >= 8 && header.length <= kMaxPacketLength);
    }

    std::string why;
    if (auto a = parseAddress(address, &why)) {
        FUZZ_CHECK(a->word < a->areaWords);
        if (checkRange(*a, count, &why) == kOk) FUZZ_CHECK(a->word + count <= a->areaWords);
    } else {
        FUZZ_CHECK(!why.empty());
    }
    return 0;
}
