#pragma once
// One SATO label printer on the gateway (settings type "SATOPrinterDevice"):
// blocks "SATO.READ" and "SATO.WRITE", OPC UA object "sato_<n>".
#include "printers/LabelPrinterDevice.h"
#include "printers/SATOPrinter.h"

namespace vexo {

class SATOPrinterDevice : public LabelPrinterDevice {
public:
    SATOPrinterDevice(std::string id, ConnectionParams params, asio::io_context& io,
                        std::shared_ptr<DataManager> data = nullptr)
        : LabelPrinterDevice(std::move(id), params,
                             {"SATO.READ", "SATO.WRITE", "SATO Printer Device  Disconnected"},
                             std::make_shared<SATOPrinter>(params.ip, params.port, io, params.simulated),
                             std::move(data)) {}

    static std::shared_ptr<IDevice> create(const std::string& id, const DeviceSettings& settings,
                                           const DeviceContext& context) {
        return createFrom<SATOPrinterDevice>(id, settings, context);
    }
};

}  // namespace vexo
