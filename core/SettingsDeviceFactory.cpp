// The device factory: the settings type name decides the device class. A class
// that is not part of this build is reported and skipped, so the gateway still
// starts with the devices it can run. Because what is compiled here depends on which
// headers exist, this file names __TIME__ (in this comment only): compiler caches
// then never reuse an object built before a header existed.
#include <memory>

#include "core/Log.h"
#include "core/Settings.h"

#include "app/AppManager.h"
#include "link/WebSocketClientDevice.h"
#include "machines/GenericDevice.h"
#include "machines/ModBusDevice.h"
#include "machines/OPCUAServerDevice.h"


#if __has_include("machines/VexoBoardDevice.h")
#include "machines/VexoBoardDevice.h"
// Set when the header was found. makeDevice tests it so that the class is not named in a build
// without its header, where it would not compile. An optional device therefore needs three things:
// this block, a guarded branch in makeDevice and an entry in deviceTypeNames.
#define VEXO_HAVE_VexoBoardDevice 1
#endif
#if __has_include("machines/FinsDevice.h")
#include "machines/FinsDevice.h"
#define VEXO_HAVE_FinsDevice 1
#endif
#if __has_include("machines/SiemensS7Device.h")
#include "machines/SiemensS7Device.h"
#define VEXO_HAVE_SiemensS7Device 1
#endif
#if __has_include("machines/OPCUAClientDevice.h")
#include "machines/OPCUAClientDevice.h"
#define VEXO_HAVE_OPCUAClientDevice 1
#endif
#if __has_include("machines/FocasDevice.h")
#include "machines/FocasDevice.h"
#define VEXO_HAVE_FocasDevice 1
#endif
#if __has_include("machines/HeidenhainDevice.h")
#include "machines/HeidenhainDevice.h"
#define VEXO_HAVE_HeidenhainDevice 1
#endif
#include "printers/MACSAIDBlocksSATODevice.h"
#include "printers/MACSAIDBlocksZebraDevice.h"
#include "printers/SATOPrinterDevice.h"
#include "printers/VideoJet1000Device.h"
#include "printers/ZebraPrinterDevice.h"

namespace vexo {

namespace {

// Gives makeDevice a common answer for a known type whose header was absent at compile time: an
// error naming the type and the device, then a null pointer.
std::shared_ptr<IDevice> notBuilt(const DeviceConfig& c) {
    VLOG_ERROR << "Device type " << c.type << " is not available in this build; device "
               << c.id << " skipped.";
    return nullptr;
}

}  // namespace

// Built on the first call and handed out by reference afterwards. The list does not depend on the
// headers found, so it can name types that makeDevice answers with null. The spelling must match
// the comparisons there, as nothing links the two.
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

// Compares the type by exact, case-sensitive text and builds the matching class. The result is
// null both for a type left out of this build and for an unknown one, so callers must check it
// before use.
std::shared_ptr<IDevice> Settings::makeDevice(const DeviceConfig& c) {
    const std::string& t = c.type;
    const ConnectionParams& p = c.connection;
    if (t == "VexoBoardDevice") {
#ifdef VEXO_HAVE_VexoBoardDevice
        // Takes the id alone; the connection settings in the configuration are not passed on.
        return std::make_shared<VexoBoardDevice>(c.id);
#else
        return notBuilt(c);
#endif
    }
    if (t == "FinsDevice") {
#ifdef VEXO_HAVE_FinsDevice
        return std::make_shared<FinsDevice>(c.id, p);
#else
        return notBuilt(c);
#endif
    }
    if (t == "SiemensS7Device") {
#ifdef VEXO_HAVE_SiemensS7Device
        return std::make_shared<SiemensS7Device>(c.id, p);
#else
        return notBuilt(c);
#endif
    }
    if (t == "ZebraPrinterDevice" || t == "SATOPrinterDevice" || t == "MACSAIDBlocksZebraDevice" ||
        t == "MACSAIDBlocksSATODevice") {
        // These four printers share the application's io_context, which is fetched here so that
        // creating other types does not touch AppManager. It is passed by reference.
        asio::io_context& io = AppManager::getInstance()->getIoContext();
        if (t == "ZebraPrinterDevice") return std::make_shared<ZebraPrinterDevice>(c.id, p, io);
        if (t == "SATOPrinterDevice") return std::make_shared<SATOPrinterDevice>(c.id, p, io);
        if (t == "MACSAIDBlocksZebraDevice") return std::make_shared<MACSAIDBlocksZebraDevice>(c.id, p, io);
        // The outer condition leaves one type at this point, so no test is needed. A type added to
        // that condition without its own line above would be built as this class.
        return std::make_shared<MACSAIDBlocksSATODevice>(c.id, p, io);
    }
    if (t == "VideoJet1000Device") return std::make_shared<VideoJet1000Device>(c.id, p);
    if (t == "ModBusDevice") {
        return std::make_shared<ModBusDevice>(c.id, p);
    }
    if (t == "GenericDevice") {
        // As with VexoBoardDevice, the connection settings are not handed over.
        return std::make_shared<GenericDevice>(c.id);
    }
    if (t == "OPCUAServerDevice") {
        return std::make_shared<OPCUAServerDevice>(c.id, p);
    }
    if (t == "OPCUAClientDevice") {
#ifdef VEXO_HAVE_OPCUAClientDevice
        return std::make_shared<OPCUAClientDevice>(c.id, p);
#else
        return notBuilt(c);
#endif
    }
    if (t == "WebSocketClientDevice") {
        return std::make_shared<WebSocketClientDevice>(c.id, p);
    }
    if (t == "FocasDevice") {
#ifdef VEXO_HAVE_FocasDevice
        return std::make_shared<FocasDevice>(c.id, p);
#else
        return notBuilt(c);
#endif
    }
    if (t == "HeidenhainDevice") {
#ifdef VEXO_HAVE_HeidenhainDevice
        return std::make_shared<HeidenhainDevice>(c.id, p);
#else
        return notBuilt(c);
#endif
    }
    // An unknown or empty type creates nothing, silently.
    return nullptr;
}

}  // namespace vexo
