#pragma once
// Device "001": the server link. Its tick drives the link state machine (WSDevice),
// which drives the process-wide WebSocket client. connect() only records the server
// address; the WebSocket connection is opened by the state machine.
#include <cstdint>
#include <memory>

#include "machines/IDevice.h"

namespace vexo {

class WebSocketClientDevice : public IDeviceTCP {
public:
    // params.ip holds the server URL ("wss://host:port/path").
    WebSocketClientDevice(std::string id, ConnectionParams params);
    ~WebSocketClientDevice() override;

    // 1 when already connected; else records the address, marks the device
    // connected and returns 0.
    int16_t connect() override;
    // Marks the device not connected and closes the client (no event follows).
    void disconnect() override;
    void tick() override;
    int readRegisters(std::shared_ptr<DataBlock>) override { return 0; }
    int writeRegisters(std::shared_ptr<DataBlock>) override { return 0; }
    bool writesToMachine() const override { return false; }
    int getDataTypeSize(int) const override { return 0; }
    int getAddressMode() const override { return 1; }
    int getDeviceCategory() const override { return 0; }
};

}  // namespace vexo
