#pragma once
// A device without a machine behind it: its blocks hold items computed by their own
// item expressions or written by user expressions. The main loop's read pass
// refreshes them and the default tick publishes them like any machine block.
#include "machines/InternalDevice.h"

namespace vexo {

class GenericDevice : public InternalDevice {
public:
    explicit GenericDevice(std::string id);

    int16_t connect() override;
    void disconnect() override;
    int readRegisters(std::shared_ptr<DataBlock> block) override;
    int getDeviceCategory() const override { return 0; }
};

}  // namespace vexo
