/*
 * Turns a TCP peripheral's connection states into the device's connected flag and last error,
 * using a flag under a mutex to pass on an outage once.
 */
#include "printers/ConnectionReport.h"

#include "machines/IDevice.h"

namespace vexo {

TcpPeripheral::Callbacks ConnectionReport::callbacksFor(const std::shared_ptr<IDevice>& device) {
    std::weak_ptr<IDevice> weak = device;
    TcpPeripheral::Callbacks callbacks;
    callbacks.onStatus = [weak, this](int state, const std::string& text) {
        // The locked pointer keeps the device, and with it this report, alive until onStatus()
        // returns.
        if (auto self = weak.lock()) onStatus(*self, state, text);
    };
    return callbacks;
}

void ConnectionReport::onStatus(IDevice& device, int state, const std::string& text) {
    if (!text.empty()) device.sendDebugMessage(text);
    std::lock_guard lock(mutex_);
    if (state == TcpPeripheral::CONNECTED) {
        downReported_ = false;
        if (!device.isConnected()) device.setConnected(true);
    } else if (state == TcpPeripheral::DISCONNECTED) {
        // A failed first attempt is reported although the device was never connected. A repeated
        // failure finds downReported_ set and the device already disconnected, and changes
        // nothing.
        const bool first = !downReported_;
        downReported_ = true;
        if (first || device.isConnected()) {
            device.setLastError(text);
            device.setConnected(false);
        }
    }
}

void ConnectionReport::release(IDevice& device) {
    std::lock_guard lock(mutex_);
    if (device.isConnected()) device.setConnected(false);
    downReported_ = false;
}

}  // namespace vexo
