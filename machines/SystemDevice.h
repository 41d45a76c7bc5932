#pragma once
// The internal device "000" that serves the SYSTEM block: each read of the block by
// the main loop's read pass refreshes EXECUTION_TIME (whole ms since the previous
// refresh) and DATETIME (local time "%Y%m%dT%H%M%S") and records the block for the
// publish pass. Its connected flag stays false: it has no connection to report.
#include "machines/InternalDevice.h"

namespace vexo {

class SystemDevice : public InternalDevice {
public:
    explicit SystemDevice(std::string id = "000");

    int16_t connect() override { return 0; }
    void disconnect() override {}
    int readRegisters(std::shared_ptr<DataBlock> block) override;
    int getDeviceCategory() const override { return 3; }

private:
    // Used only by the main loop's read pass.
    TimePoint lastExecution;
    int64_t dateTimeSecond_ = 0;  // the wall-clock second dateTimeText_ shows
    std::string dateTimeText_;
};

}  // namespace vexo
