#pragma once
// What a device may use of the rest of the gateway, handed to it when it is created
// instead of being fetched from process-wide singletons: the data memory, the
// configuration, queue "001", the steady clock and the I/O context of the event-driven
// devices. The composition root fills it once (DeviceContext::process()); tests fill
// it with their own pieces.
#include <functional>
#include <memory>

#include "machines/IDevice.h"

namespace asio {
class io_context;
}

namespace vexo {

class ConfigManager;
class DataManager;
class IQueue;

struct DeviceContext {
    std::shared_ptr<DataManager> data;
    std::shared_ptr<ConfigManager> config;
    // Queue "001" as it is now (asked afresh each time: a new configuration replaces
    // the queues); nullptr while none exists.
    std::function<std::shared_ptr<IQueue>()> mainQueue;
    // The steady clock of the device's timing; empty keeps the device's own.
    IDevice::NowFunction clock;
    // The I/O context that runs the sockets of event-driven devices (the TCP
    // printers); nullptr where none runs.
    asio::io_context* io = nullptr;

    // The process's own data memory, configuration and queues; no I/O context.
    static DeviceContext process();
};

}  // namespace vexo
