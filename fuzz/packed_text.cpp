// Packed text from outside (a received configuration is Base64 of a zlib stream):
// decoding and inflating never crash, never yield more than the inflate limit, and a
// text packed here comes back unchanged.
#include "core/PackedText.h"
#include "fuzz/support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vexo::fuzz::quietLog();
    const std::string input = vexo::fuzz::text(data, size);
    for (const std::string& stream : {input, vexo::base64Decode(input)}) {
        try {
            FUZZ_CHECK(vexo::decompressString(stream).size() <= vexo::kMaxInflatedSize);
        } catch (const std::runtime_error&) {
            // refused: damaged, truncated or too large
        }
    }
    const std::string packed = vexo::packString(input);
    FUZZ_CHECK(packed.rfind(vexo::kPackedTextPrefix, 0) == 0);
    const std::string body = packed.substr(std::string(vexo::kPackedTextPrefix).size());
    FUZZ_CHECK(vexo::decompressString(vexo::base64Decode(body)) == input);
    return 0;
}
