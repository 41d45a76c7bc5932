#include "machines/CncDevice.h"

#include "core/Log.h"
#include "data/Data.h"
#include "data/DataBlock.h"
#include "data/DataManager.h"

namespace vexo {

CncDevice::CncDevice(std::string deviceId, DeviceContext context, Names names)
    : PollingDevice(std::move(deviceId), std::move(context)), names_(names) {
    setPollPeriod(kPollPeriod);
    // A refused or unreachable control is tried again after a whole pass, not at once,
    // and a link reopened during an outage counts as up once the control answered.
    setReconnectPause(kPollPeriod);
    setConfirmByRead(true);
}

bool CncDevice::isOwnBlock(const DataBlock& block) const { return block.getName() == names_.block; }

bool CncDevice::takeItems(const DataBlock& block, std::initializer_list<ItemCheck> checks, const char* device,
                          bool log) {
    for (const auto& c : checks) {
        auto item = block.getData(c.name);
        if (!item || item->getType() != c.type) {
            if (log) {
                VLOG_ERROR << device << " Invalid " << c.name << " DataType";
            }
            return false;
        }
        *c.slot = item;
    }
    return true;
}

int CncDevice::readRegisters(std::shared_ptr<DataBlock> block) {
    if (block) return PollingDevice::readRegisters(std::move(block));
    auto own = context().data->getDataBlockByNameAndDevice(names_.block, getId());
    if (!own) {
        VLOG_DEBUG << names_.notUsed << getId();
        return -1;
    }
    if (!itemsUsable(*own)) return 1;
    PollingDevice::readRegisters(nullptr);
    VLOG_DEBUG << names_.closed;
    if (isConnected()) {
        disconnect();
    } else {
        releaseContext();
    }
    return 0;
}

}  // namespace vexo
