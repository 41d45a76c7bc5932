// The device factory: the settings type name decides the device class. A type
// whose connector is not part of this build yet is reported and skipped, so the
// gateway still starts with the devices it can run.
#include <memory>

#include "core/Log.h"
#include "app/Settings.h"

#include "app/AppManager.h"
#include "link/WebSocketClientDevice.h"
#include "machines/GenericDevice.h"
#include "machines/ModBusDevice.h"
#include "machines/OPCUAServerDevice.h"
#include "printers/MACSAIDBlocksSATODevice.h"
#include "printers/MACSAIDBlocksZebraDevice.h"
#include "printers/SATOPrinterDevice.h"
#include "printers/VideoJet1000Device.h"
#include "printers/ZebraPrinterDevice.h"

namespace vexo {

namespace {

std::shared_ptr<IDevice> notBuilt(const DeviceConfig& c) {
    VLOG_ERROR << "Device type " << c.type << " is not available in this build; device "
               << c.id << " skipped.";
    return nullptr;
}

}  // namespace

const std::vector<std::string>& Settings::deviceTypeNames() {
    static const std::vector<std::string> names = {
        "VexoBoardDevice",        "FinsDevice",        "SiemensS7Device",
        "ZebraPrinterDevice",     "SATOPrinterDevice", "MACSAIDBlocksZebraDevice",
        "MACSAIDBlocksSATODevice", "VideoJet1000Device", "ModBusDevice",
        "GenericDevice",          "OPCUAServerDevice", "OPCUAClientDevice",
        "WebSocketClientDevice",  "FocasDevice",       "HeidenhainDevice",
    };
    return names;
}

std::shared_ptr<IDevice> Settings::makeDevice(const DeviceConfig& c) {
    const std::string& t = c.type;
    const ConnectionParams& p = c.connection;
    // Connectors that this build does not carry yet.
    if (t == "VexoBoardDevice" || t == "FinsDevice" || t == "SiemensS7Device" ||
        t == "OPCUAClientDevice" || t == "FocasDevice" || t == "HeidenhainDevice") {
        return notBuilt(c);
    }
    if (t == "ZebraPrinterDevice" || t == "SATOPrinterDevice" || t == "MACSAIDBlocksZebraDevice" ||
        t == "MACSAIDBlocksSATODevice") {
        asio::io_context& io = AppManager::getInstance()->getIoContext();
        if (t == "ZebraPrinterDevice") return std::make_shared<ZebraPrinterDevice>(c.id, p, io);
        if (t == "SATOPrinterDevice") return std::make_shared<SATOPrinterDevice>(c.id, p, io);
        if (t == "MACSAIDBlocksZebraDevice") return std::make_shared<MACSAIDBlocksZebraDevice>(c.id, p, io);
        return std::make_shared<MACSAIDBlocksSATODevice>(c.id, p, io);
    }
    if (t == "VideoJet1000Device") return std::make_shared<VideoJet1000Device>(c.id, p);
    if (t == "ModBusDevice") return std::make_shared<ModBusDevice>(c.id, p);
    if (t == "GenericDevice") return std::make_shared<GenericDevice>(c.id);
    if (t == "OPCUAServerDevice") return std::make_shared<OPCUAServerDevice>(c.id, p);
    if (t == "WebSocketClientDevice") return std::make_shared<WebSocketClientDevice>(c.id, p);
    // An unknown or empty type creates nothing, silently.
    return nullptr;
}

}  // namespace vexo
