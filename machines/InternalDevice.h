#pragma once
// Base of the devices that have no machine behind them and fill their blocks from
// inside the gateway (system values, alarms, timers, expression-computed items).
// They share the internal size rule and address mode, and have nothing to write.
#include "machines/IDevice.h"

namespace vexo {

class InternalDevice : public IDevice {
public:
    using IDevice::IDevice;

    int writeRegisters(std::shared_ptr<DataBlock>) override { return 0; }
    bool writesToMachine() const override { return false; }
    int getDataTypeSize(int type) const override { return internalDataTypeSize(type); }
    int getAddressMode() const override { return 1; }
};

}  // namespace vexo
