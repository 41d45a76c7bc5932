#pragma once
// A MACSA ID unit with an attached Zebra printer (settings type
// "MACSAIDBlocksZebraDevice"): block "IDBLOCKS", printer item "CURRENT_ZEBRA_ERRORS".
#include "printers/MACSAIDBlocks.h"
#include "printers/ZebraPrinter.h"

namespace vexo {

class MACSAIDBlocksZebraDevice : public MACSAIDBlocks {
public:
    MACSAIDBlocksZebraDevice(std::string id, ConnectionParams params, asio::io_context& io)
        : MACSAIDBlocks(std::move(id), params, io, {"IDBLOCKS", "CURRENT_ZEBRA_ERRORS"},
                        std::make_shared<ZebraPrinter>(params.ip2, params.port2, io, params.simulated)) {}
};

}  // namespace vexo
