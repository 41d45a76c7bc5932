#pragma once
// ZebraPrinterDevice: created by the device factory for the settings type "ZebraPrinterDevice".
// Its driver is not built yet: see PrinterDeviceStub.h.
#include <asio/io_context.hpp>

#include "printers/PrinterDeviceStub.h"

namespace vexo {

class ZebraPrinterDevice : public PrinterDeviceStub<IDeviceOPCUA> {
public:
    ZebraPrinterDevice(std::string id, ConnectionParams params, asio::io_context& io)
        : PrinterDeviceStub<IDeviceOPCUA>(std::move(id), std::move(params), "ZEBRA"), io_(io) {}

    asio::io_context& getIoContext() { return io_; }

private:
    asio::io_context& io_;
};

}  // namespace vexo
