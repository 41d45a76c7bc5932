// Printer replies of any bytes, as the peer may send them: the Zebra and SATO framing
// and status parsers never fail, a frame never runs past the bytes received, and a
// status word holds only the bits of its printer.
#include <asio/io_context.hpp>

#include <memory>
#include <string>

#include "fuzz/support/FuzzSupport.h"
#include "printers/SATOPrinter.h"
#include "printers/ZebraPrinter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vexo::fuzz::quietLog();
    static asio::io_context io;
    static auto zebra = std::make_shared<vexo::ZebraPrinter>("127.0.0.1", 1, io, false);
    static auto sato = std::make_shared<vexo::SATOPrinter>("127.0.0.1", 1, io, false);
    const std::string reply(reinterpret_cast<const char*>(data), size);

    const std::size_t zebraFrame = zebra->frameLength(reply);
    FUZZ_CHECK(zebraFrame <= reply.size());
    if (zebraFrame > 0) zebra->parseStatusResponse(reply.substr(0, zebraFrame));
    zebra->parseStatusResponse(reply);
    FUZZ_CHECK((zebra->getStatusWord() & ~0x1ffu) == 0);

    const std::size_t satoFrame = sato->frameLength(reply);
    FUZZ_CHECK(satoFrame <= reply.size());
    if (satoFrame > 0) sato->parseStatusResponse(reply.substr(0, satoFrame));
    sato->parseStatusResponse(reply);
    FUZZ_CHECK((sato->getStatusWord() & ~0xffffu) == 0);
    return 0;
}
