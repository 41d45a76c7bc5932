#pragma once
// What the CNC connectors (FOCAS, Heidenhain) share on the polling runtime: they read
// one block of a fixed name into a few WORD/DWORD items every 2000 ms and write nothing
// to the control. The device thread starts only when the block exists and its items
// are usable, and the link is closed when the thread ends.
#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>

#include "machines/PollingDevice.h"

namespace vexo {

class Data;

class CncDevice : public PollingDevice {
public:
    static constexpr std::chrono::milliseconds kPollPeriod{2000};

    // The connector's block and the DEBUG lines of its thread.
    struct Names {
        const char* block;    // "FOCAS"
        const char* notUsed;  // "FocasDevice readRegisters NOT USED for " (+ device id)
        const char* closed;   // "FOCAS Device Closed thread"
    };

    CncDevice(std::string id, DeviceContext context, Names names);

    // With no block: the polling loop (device thread) once the connector's block and its
    // items are found usable; 0 when it ends, 1 when the items are unusable, -1 when the
    // device has no such block.
    int readRegisters(std::shared_ptr<DataBlock> block) override;
    // Nothing is written to the control.
    int writeRegisters(std::shared_ptr<DataBlock>) override { return 0; }
    bool writesToMachine() const override { return false; }
    int getDataTypeSize(int type) const override { return internalDataTypeSize(type); }
    int getAddressMode() const override { return 1; }
    int getDeviceCategory() const override { return 6; }

protected:
    // True when the block's items are usable; otherwise the ERROR line naming the first
    // one that is not.
    virtual bool itemsUsable(const DataBlock& block) const = 0;
    // Skipped for every block but the connector's own.
    bool isOwnBlock(const DataBlock& block) const;

    // One item the connector's block must have: its name and type, and where it goes.
    struct ItemCheck {
        const char* name;
        int type;
        std::shared_ptr<Data>* slot;
    };
    // Fills each slot from the block, in order; false at the first item missing or of
    // another type, after the ERROR line "<device> Invalid <name> DataType" when `log`.
    static bool takeItems(const DataBlock& block, std::initializer_list<ItemCheck> checks, const char* device,
                          bool log);

    void encodeBlock(const DataBlock&, BlockBuffer&) override {}
    IoResult writeBlock(const DataBlock&, const BlockBuffer&) override { return IoResult::ok(); }

private:
    Names names_;
};

}  // namespace vexo
