#pragma once
// A device without a machine behind it: its blocks hold items computed by their own
// item expressions or written by user expressions. The main loop's read pass
// refreshes them and the default tick publishes them like any machine block.
#include "machines/IDevice.h"

namespace vexo {

class GenericDevice : public IDevice {
public:
    explicit GenericDevice(std::string id);

    int16_t connect() override;
    void disconnect() override;
    int readRegisters(std::shared_ptr<DataBlock> block) override;
    int writeRegisters(std::shared_ptr<DataBlock>) override { return 0; }
    bool writesToMachine() const override { return false; }
    int getDataTypeSize(int type) const override { return internalDataTypeSize(type); }
    int getAddressMode() const override { return 1; }
    int getDeviceCategory() const override { return 0; }
};

}  // namespace vexo
