#pragma once
// One Zebra label printer on the gateway (settings type "ZebraPrinterDevice"):
// blocks "ZEBRA.READ" and "ZEBRA.WRITE", OPC UA object "zebra_<n>".
#include "printers/LabelPrinterDevice.h"
#include "printers/ZebraPrinter.h"

namespace vexo {

class ZebraPrinterDevice : public LabelPrinterDevice {
public:
    ZebraPrinterDevice(std::string id, ConnectionParams params, asio::io_context& io,
                        std::shared_ptr<DataManager> data = nullptr)
        : LabelPrinterDevice(std::move(id), params,
                             {"ZEBRA.READ", "ZEBRA.WRITE", "ZEBRA Printer Device  Disconnected"},
                             std::make_shared<ZebraPrinter>(params.ip, params.port, io, params.simulated),
                             std::move(data)) {}

    static std::shared_ptr<IDevice> create(const std::string& id, const DeviceSettings& settings,
                                           const DeviceContext& context) {
        return createFrom<ZebraPrinterDevice>(id, settings, context);
    }
};

}  // namespace vexo
