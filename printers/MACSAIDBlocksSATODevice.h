#pragma once
// MACSAIDBlocksSATODevice: created by the device factory for the settings type "MACSAIDBlocksSATODevice".
// Its driver is not built yet: see PrinterDeviceStub.h.
#include <asio/io_context.hpp>

#include "printers/PrinterDeviceStub.h"

namespace vexo {

class MACSAIDBlocksSATODevice : public PrinterDeviceStub<IDeviceOPCUA> {
public:
    MACSAIDBlocksSATODevice(std::string id, ConnectionParams params, asio::io_context& io)
        : PrinterDeviceStub<IDeviceOPCUA>(std::move(id), std::move(params), "MACSA idBlocks Label applicator system"), io_(io) {}

    asio::io_context& getIoContext() { return io_; }

private:
    asio::io_context& io_;
};

}  // namespace vexo
