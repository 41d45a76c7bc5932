/*
 * Keeps a connected flag in place of a real link and refreshes a block by evaluating its item
 * expressions; readRegisters does this through readUnrecorded and then notifies, while
 * readUnrecorded alone leaves that to its caller.
 */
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
    readUnrecorded(block);
    notifyChanged(block);
    return 0;
}

bool GenericDevice::readNeedsWork(const DataBlock& block) const { return block.hasItemExpressions(); }

void GenericDevice::readUnrecorded(const std::shared_ptr<DataBlock>& block) {
    const bool changed = block->evaluateItemExpressions();
    // The data memory lives until the process ends: looked up once.
    static DataManager& memory = *DataManager::getInstance();
    // Runs even when no expression changed an item; changed reflects the evaluation above only,
    // not this copy.
    memory.updateDataFromVariables();
    if (changed) block->setModified();
}

}  // namespace vexo
