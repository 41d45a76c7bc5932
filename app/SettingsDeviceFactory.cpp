// The device factory: the settings type name decides the device class, through one
// explicit table (a table here, not self-registration in each connector's file: the
// linker drops an object file of a static library that nothing refers to, and its
// registration with it). A type whose connector is not part of this build yet is
// reported and skipped, so the gateway still starts with the devices it can run.
//
// Adding a connector: one line in kDeviceTypes below (and its include); the connector
// reads its own keys from DeviceSettings in its static create().
#include <memory>

#include "app/AppManager.h"
#include "app/Settings.h"
#include "core/Log.h"
#include "link/WebSocketClientDevice.h"
#include "machines/DeviceContext.h"
#include "machines/DeviceSettings.h"
#include "machines/FinsDevice.h"
#include "machines/FocasDevice.h"
#include "machines/GenericDevice.h"
#include "machines/HeidenhainDevice.h"
#include "machines/ModBusDevice.h"
#include "machines/OPCUAClientDevice.h"
#include "machines/OPCUAServerDevice.h"
#include "machines/SiemensS7Device.h"
#include "machines/VexoBoardDevice.h"
#include "printers/MACSAIDBlocksSATODevice.h"
#include "printers/MACSAIDBlocksZebraDevice.h"
#include "printers/SATOPrinterDevice.h"
#include "printers/VideoJet1000Device.h"
#include "printers/ZebraPrinterDevice.h"

namespace vexo {

namespace {

using DeviceCreator = std::shared_ptr<IDevice> (*)(const std::string& id, const DeviceSettings& settings,
                                                   const DeviceContext& context);

// Devices built on the shared connection fields, and those that need the I/O context.
template <class T>
std::shared_ptr<IDevice> withParams(const std::string& id, const DeviceSettings& s, const DeviceContext&) {
    return std::make_shared<T>(id, connectionParamsFrom(s));
}
template <class T>
std::shared_ptr<IDevice> withIo(const std::string& id, const DeviceSettings& s, const DeviceContext& c) {
    return std::make_shared<T>(id, connectionParamsFrom(s), *c.io);
}
std::shared_ptr<IDevice> generic(const std::string& id, const DeviceSettings&, const DeviceContext&) {
    return std::make_shared<GenericDevice>(id);
}
std::shared_ptr<IDevice> board(const std::string& id, const DeviceSettings&, const DeviceContext& c) {
    return std::make_shared<VexoBoardDevice>(id, c);
}

struct DeviceType {
    const char* name;
    DeviceCreator create;  // nullptr: the class is not part of this build
};

// Every type name the settings may use, in the order the names are listed.
const DeviceType kDeviceTypes[] = {
    {"VexoBoardDevice", &board},
    {"FinsDevice", &FinsDevice::create},
    {"SiemensS7Device", &SiemensS7Device::create},
    {"ZebraPrinterDevice", &ZebraPrinterDevice::create},
    {"SATOPrinterDevice", &SATOPrinterDevice::create},
    {"MACSAIDBlocksZebraDevice", &withIo<MACSAIDBlocksZebraDevice>},
    {"MACSAIDBlocksSATODevice", &withIo<MACSAIDBlocksSATODevice>},
    {"VideoJet1000Device", &VideoJet1000Device::create},
    {"ModBusDevice", &ModBusDevice::create},
    {"GenericDevice", &generic},
    {"OPCUAServerDevice", &withParams<OPCUAServerDevice>},
    {"OPCUAClientDevice", &OPCUAClientDevice::create},
    {"WebSocketClientDevice", &withParams<WebSocketClientDevice>},
    {"FocasDevice", &FocasDevice::create},
    {"HeidenhainDevice", &HeidenhainDevice::create},
};

// What the devices of this process are given: the process's data memory,
// configuration and queues, and the I/O thread's context.
DeviceContext processContext() {
    DeviceContext c = DeviceContext::process();
    c.io = &AppManager::getInstance()->getIoContext();
    return c;
}

}  // namespace

const std::vector<std::string>& Settings::deviceTypeNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& t : kDeviceTypes) out.emplace_back(t.name);
        return out;
    }();
    return names;
}

std::shared_ptr<IDevice> Settings::makeDevice(const DeviceConfig& c) {
    for (const auto& t : kDeviceTypes) {
        if (c.type != t.name) continue;
        if (!t.create) {
            VLOG_ERROR << "Device type " << c.type << " is not available in this build; device " << c.id
                       << " skipped.";
            return nullptr;
        }
        return t.create(c.id, c.settings, processContext());
    }
    VLOG_ERROR << "Unknown device type \"" << c.type << "\" of device " << c.id << "; skipped.";
    return nullptr;
}

}  // namespace vexo
