#pragma once
// VideoJet1000Device: created by the device factory for the settings type
// "VideoJet1000Device". Its driver is not built yet: see PrinterDeviceStub.h.
#include "printers/PrinterDeviceStub.h"

namespace vexo {

class VideoJet1000Device : public PrinterDeviceStub<IDeviceTCP> {
public:
    VideoJet1000Device(std::string id, ConnectionParams params)
        : PrinterDeviceStub<IDeviceTCP>(std::move(id), std::move(params), "VIDEOJET") {}
};

}  // namespace vexo
