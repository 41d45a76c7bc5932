#include "machines/GenericDevice.h"

#include "data/DataBlock.h"
#include "data/DataManager.h"

namespace vexo {

GenericDevice::GenericDevice(std::string deviceId) : InternalDevice(std::move(deviceId)) {}

int16_t GenericDevice::connect() {
    setConnected(true);
    return 0;
}

void GenericDevice::disconnect() { setConnected(false); }

int GenericDevice::readRegisters(std::shared_ptr<DataBlock> block) {
    if (!block) return 0;
    const bool changed = block->evaluateItemExpressions();
    // The data memory lives until the process ends: looked up once.
    static DataManager& memory = *DataManager::getInstance();
    memory.updateDataFromVariables();
    if (changed) block->setModified();
    notifyChanged(block);
    return 0;
}

}  // namespace vexo
