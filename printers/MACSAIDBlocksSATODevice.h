#pragma once
// A MACSA ID unit with an attached SATO printer (settings type
// "MACSAIDBlocksSATODevice"): block "IDBLOCKS_SATO", printer item "CURRENT_SATO_ERRORS".
#include "printers/MACSAIDBlocks.h"
#include "printers/SATOPrinter.h"

namespace vexo {

class MACSAIDBlocksSATODevice : public MACSAIDBlocks {
public:
    MACSAIDBlocksSATODevice(std::string id, ConnectionParams params, asio::io_context& io)
        : MACSAIDBlocks(std::move(id), params, io, {"IDBLOCKS_SATO", "CURRENT_SATO_ERRORS"},
                        std::make_shared<SATOPrinter>(params.ip2, params.port2, io, params.simulated)) {}
};

}  // namespace vexo
