// Every text the server may send: parsed into a command (or refused), its fields read
// back, and a DB WRITE applied to a small data memory with writable blocks of every
// item kind. Nothing may crash, and a refused write changes nothing.
#include <memory>

#include "core/ConfigManager.h"
#include "data/Data.h"
#include "data/DataBlock.h"
#include "data/DataManager.h"
#include "fuzz/support/FuzzSupport.h"
#include "link/CommandWsBase.h"
#include "link/CommandWsWriteDB.h"
#include "machines/IDevice.h"

namespace {

// Takes the writes and does nothing with them.
class NullDevice : public vexo::IDevice {
public:
    NullDevice() : IDevice("050") {}
    int16_t connect() override { return 0; }
    void disconnect() override {}
    int readRegisters(std::shared_ptr<vexo::DataBlock>) override { return 0; }
    int writeRegisters(std::shared_ptr<vexo::DataBlock>) override { return 0; }
    int getDataTypeSize(int type) const override { return internalDataTypeSize(type); }
    int getAddressMode() const override { return 0; }
    int getDeviceCategory() const override { return 0; }
};

void setUpMemoryOnce() {
    static const bool done = [] {
        vexo::ConfigManager::getInstance()->setSerialNumber("GW0001");
        auto device = std::make_shared<NullDevice>();
        auto block = std::make_shared<vexo::DataBlock>("B1", "1", "B1", 0, device);
        block->setWritable(1);
        int index = 0;
        for (int type : {vexo::BOOL, vexo::BYTE, vexo::INT, vexo::DOUBLE, vexo::STRING})
            block->addData("I" + std::to_string(index), type, 0, 1, false, "", 0, index, ""), ++index;
        vexo::DataManager::getInstance()->addDataBlock(block);
        auto readOnly = std::make_shared<vexo::DataBlock>("B2", "1", "B2", 0, device);
        readOnly->addData("R", vexo::INT, 0, 1, false, "", 0, 0, "");
        vexo::DataManager::getInstance()->addDataBlock(readOnly);
        return true;
    }();
    (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vexo::fuzz::quietLog();
    setUpMemoryOnce();
    auto command = vexo::ParseCommand(vexo::fuzz::text(data, size));
    if (!command) return 0;
    (void)command->getArguments();
    if (auto write = std::dynamic_pointer_cast<vexo::CommandWsWriteDB>(command))
        if (write->getCommandId() == vexo::CommandWsId::DB_WRITE) write->apply();
    return 0;
}
