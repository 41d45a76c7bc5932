#include "machines/SystemDevice.h"

#include "core/DateTime.h"
#include "data/DataBlock.h"
#include "data/DataClock.h"

namespace vexo {

SystemDevice::SystemDevice(std::string deviceId) : InternalDevice(std::move(deviceId)) { lastExecution = now(); }

int SystemDevice::readRegisters(std::shared_ptr<DataBlock> block) {
    if (!block) return 0;
    // The two items are looked up by name: the SYSTEM block also holds an execution-time
    // item per block and expression, thousands in a large plant, that this read leaves alone.
    if (auto item = block->getData("DATETIME")) {
        // The read pass runs several times a second: the text is formatted once per
        // second and stored at every read as before.
        const int64_t second = DataClock::wallSeconds();
        if (dateTimeText_.empty() || second != dateTimeSecond_) {
            dateTimeText_ = formatTime(second, "%Y%m%dT%H%M%S");
            dateTimeSecond_ = second;
        }
        item->setString(dateTimeText_);
    }
    if (auto item = block->getData("EXECUTION_TIME")) {
        TimePoint t = now();
        auto ms = std::chrono::duration_cast<std::chrono::nanoseconds>(t - lastExecution).count() / 1000000;
        item->setDWord(static_cast<uint32_t>(ms));
        lastExecution = t;
    }
    notifyChanged(block);
    return 0;
}

}  // namespace vexo
