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
    // Evaluates the items' own expressions that are due, copies expression variables
    // back into the items, marks the block modified when an item changed, and records
    // the block for the publish pass whether or not anything changed.
    int readRegisters(std::shared_ptr<DataBlock> block) override;
    // The read pass records every block it reads of this device in one step, and does
    // not call the device for a block whose items have no expression of their own.
    bool passRecordsReads() const override { return true; }
    bool readNeedsWork(const DataBlock& block) const override;
    void readUnrecorded(const std::shared_ptr<DataBlock>& block) override;
    int getDeviceCategory() const override { return 0; }
};

}  // namespace vexo
