#pragma once
// Placeholder behaviour shared by the printer and marking devices until their
// drivers are built: the device exists, can be registered and named, and reports at
// connect that it cannot work, so the gateway runs on and the server sees the device
// as not connected.
#include <string>

#include "machines/IDevice.h"

namespace vexo {

template <typename Base>
class PrinterDeviceStub : public Base {
public:
    PrinterDeviceStub(std::string id, ConnectionParams params, const char* kind)
        : Base(std::move(id), std::move(params)), kind_(kind) {}

    int16_t connect() override;
    void disconnect() override { this->connected.store(false); }
    int readRegisters(std::shared_ptr<DataBlock>) override { return 0; }
    int writeRegisters(std::shared_ptr<DataBlock>) override { return 0; }
    int getDataTypeSize(int type) const override { return IDevice::internalDataTypeSize(type); }
    int getAddressMode() const override { return 0; }
    int getDeviceCategory() const override { return 0; }

    const char* getKind() const { return kind_; }

private:
    const char* kind_;
};

// Logs the ERROR line and records the reason; -1.
int16_t printerDriverMissing(IDevice& device, const char* kind);

template <typename Base>
int16_t PrinterDeviceStub<Base>::connect() {
    return printerDriverMissing(*this, kind_);
}

}  // namespace vexo
