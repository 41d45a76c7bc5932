#pragma once
// What a printer or marking device tells the server about its TCP peripheral's
// connection: the peripheral's state reports (TcpPeripheral::Callbacks::onStatus)
// become the device's connected flag, its last error, one device-status message per
// change and a debug message with the failure text. The peripheral reports a failure
// once per outage; an attempt in progress changes nothing the server has been told.
#include <memory>
#include <mutex>
#include <string>

#include "printers/TcpPeripheral.h"

namespace vexo {

class IDevice;

class ConnectionReport {
public:
    // The peripheral's callbacks: its state reports reach onStatus() while the device
    // lives. They hold the device weakly (the peripheral may outlive it by its last
    // completion handler); the report must be a member of the device.
    TcpPeripheral::Callbacks callbacksFor(const std::shared_ptr<IDevice>& device);
    // A state report of the peripheral (any thread).
    void onStatus(IDevice& device, int state, const std::string& text);
    // The device is released: its flag is cleared (reported once), and the next
    // outage is reported anew.
    void release(IDevice& device);

private:
    // Held while the connected flag changes, so a report of the I/O thread and a
    // release on the main loop never both tell the server of one outage.
    std::mutex mutex_;
    bool downReported_ = false;  // the server has been told of the present outage
};

}  // namespace vexo
