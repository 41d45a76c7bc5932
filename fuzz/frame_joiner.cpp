// Received WebSocket frames, in any pieces, any announced rest, binary or text: the
// joiner hands out only whole UTF-8 texts within the limit, byte for byte as received.
#include "core/StringUtils.h"
#include "fuzz/support/FuzzSupport.h"
#include "link/MessageJoiner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vexo::fuzz::quietLog();
    vexo::fuzz::Bytes input(data, size);
    const std::size_t limit = 1 + input.number(2) % 4096;
    vexo::MessageJoiner joiner(limit);
    std::string sent;  // what the pieces of the current message held
    while (!input.empty()) {
        const std::uint8_t flags = input.byte();
        std::size_t remaining = 0;
        if (flags & 1) remaining = input.byte() % 64;
        if (flags & 2) remaining = static_cast<std::size_t>(input.number(8));  // any size
        const std::string piece = input.text(limit + 16);
        const auto step = joiner.add(piece.data(), piece.size(), remaining, (flags & 4) != 0,
                                     (flags & 8) != 0);
        sent += piece;
        if (step == vexo::MessageJoiner::Step::Whole) {
            const std::string message = joiner.take();
            FUZZ_CHECK(message == sent);
            FUZZ_CHECK(message.size() <= limit);
            FUZZ_CHECK(vexo::isValidUtf8(message));
            sent.clear();
        } else if (step == vexo::MessageJoiner::Step::Refused) {
            FUZZ_CHECK(!joiner.refusal().empty());
            sent.clear();
        }
    }
    return 0;
}
