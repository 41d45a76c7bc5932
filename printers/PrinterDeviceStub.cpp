/*
 * Gives stub devices one shared connect failure: a log line, the same text as last error, and -1.
 */
#include "printers/PrinterDeviceStub.h"

#include "core/Log.h"

namespace vexo {

int16_t printerDriverMissing(IDevice& device, const char* kind) {
    const std::string text = std::string(kind) + " driver is not available in this build";
    VLOG_ERROR << "Device " << device.getId() << ": " << text;
    device.setLastError(text);
    return -1;
}

}  // namespace vexo
