#pragma once
// One SATO label printer on the gateway (settings type "SATOPrinterDevice"):
// blocks "SATO.READ" and "SATO.WRITE", OPC UA object "sato_<n>".
#include "printers/LabelPrinterDevice.h"
#include "printers/SATOPrinter.h"

namespace vexo {

class SATOPrinterDevice : public LabelPrinterDevice {
public:
    SATOPrinterDevice(std::string id, ConnectionParams params, asio::io_context& io)
        : LabelPrinterDevice(std::move(id), params,
                             {"SATO.READ", "SATO.WRITE", "SATO Printer Device  Disconnected"},
                             std::make_shared<SATOPrinter>(params.ip, params.port, io, params.simulated)) {}
};

}  // namespace vexo
