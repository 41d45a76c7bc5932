/*
 * Runs one printer driver as a gateway device, steered by two flags: attached_ (callbacks
 * installed) and released_ (ended). connect() installs the callbacks and creates the data blocks
 * but does not ask the driver to connect; tick() does that and paces the status requests. After
 * disconnect() neither tick() nor the register calls revive the device until connect() is called.
 * mutex_ covers the flags and block pointers and is let go before the driver or the data memory is
 * called.
 */
#include "printers/LabelPrinterDevice.h"

#include "core/Log.h"
#include "data/DataBlock.h"
#include "data/DataManager.h"

namespace vexo {

LabelPrinterDevice::LabelPrinterDevice(std::string id, ConnectionParams params, Names names,
                                       std::shared_ptr<LabelPrinter> printer, std::shared_ptr<DataManager> data)
    : IDeviceOPCUA(std::move(id), std::move(params)),
      names_(names),
      printer_(std::move(printer)),
      data_(data ? std::move(data) : DataManager::getInstance()) {}

LabelPrinterDevice::~LabelPrinterDevice() { printer_->shutdown(); }

// Testing and setting the flag under one lock lets a single caller install the callbacks.
// shared_from_this() needs a shared_ptr owner, so this cannot run from the constructor.
void LabelPrinterDevice::attach() {
    {
        std::lock_guard lock(mutex_);
        if (attached_) return;
        attached_ = true;
    }
    printer_->setCallbacks(report_.callbacksFor(shared_from_this()));
}

int16_t LabelPrinterDevice::connect() {
    {
        std::lock_guard lock(mutex_);
        released_ = false;
    }
    attach();
    bool missing;
    {
        std::lock_guard lock(mutex_);
        missing = !readBlock_;
    }
    if (missing) createDataBlocks();
    return 0;
}

void LabelPrinterDevice::createDataBlocks() {
    auto self = shared_from_this();
    auto read = std::make_shared<DataBlock>(names_.readBlock, names_.readBlock, names_.readBlock, 0, self);
    read->addData("STATUS", 1, 1, 1, false, "", 1000, 1, "");
    auto write = std::make_shared<DataBlock>(names_.writeBlock, names_.writeBlock, names_.writeBlock, 0, self);
    write->setWritable(1);
    write->addData("SEND", 11, 1, 1, false, "", 1000, 1, "");
    data_->addDataBlock(read);
    data_->addDataBlock(write);
    // Locked this late so that addDataBlock() runs without mutex_ and getReadBlock() cannot hand
    // out a half-filled block.
    std::lock_guard lock(mutex_);
    readBlock_ = std::move(read);
    writeBlock_ = std::move(write);
}

void LabelPrinterDevice::disconnect() {
    VLOG_INFO << names_.disconnectText;
    report_.release(*this);
    // The printer accepts one client: a released device lets go of it at once. The
    // blocks hold this device; dropping them here breaks that cycle.
    printer_->shutdown();
    // Declared before the lock, so they are destroyed after it is released: the blocks'
    // destructors then run without mutex_ held.
    std::shared_ptr<DataBlock> read, write;
    std::lock_guard lock(mutex_);
    attached_ = false;
    released_ = true;
    read.swap(readBlock_);
    write.swap(writeBlock_);
}

void LabelPrinterDevice::tick() {
    {
        std::lock_guard lock(mutex_);
        if (released_) return;
    }
    attach();
    const TimePoint t = now();
    // The first tick starts the period: with a first tick at 10.0 s, no request goes out before
    // 11.0 s.
    if (!lastStatusRequest_) lastStatusRequest_ = t;
    if (isConnected() && printer_->getState() == TcpPeripheral::CONNECTED && !printer_->isSimulated() &&
        t - *lastStatusRequest_ >= STATUS_PERIOD) {
        // Asynchronous: the reply is handled on the I/O thread. A request made while
        // the previous reply is still awaited is skipped by the driver.
        printer_->requestStatus();
        // Restarted whatever requestStatus() returned, so a skipped request is tried again a
        // period later, not on the next tick.
        lastStatusRequest_ = now();
    }
    printer_->connectIfDisconnected();
}

int LabelPrinterDevice::readRegisters(std::shared_ptr<DataBlock> block) {
    bool released;
    {
        std::lock_guard lock(mutex_);
        released = released_;
    }
    // A released device must not be brought back by a late read, because connect() would clear
    // released_.
    if (!isConnected() && !released) connect();
    if (!block) return -1;
    notifyChanged(block);
    return 0;
}

int LabelPrinterDevice::writeRegisters(std::shared_ptr<DataBlock> block) {
    bool released;
    {
        std::lock_guard lock(mutex_);
        released = released_;
    }
    if (!isConnected() && !released) connect();
    if (!block) return -1;
    block->clearModified();
    return 0;
}

int LabelPrinterDevice::getDataTypeSize(int type) const { return printerDataTypeSize(type); }

int LabelPrinterDevice::printerDataTypeSize(int type) {
    switch (type) {
        case 0: case 1: case 11: case 12: return 1;  // BOOL, BYTE, STRING, ARRAY
        case 2: case 4: case 9: return 2;            // WORD, INT, DATE
        case 3: case 8: case 10: return 4;           // DWORD, TIME, TIME_OF_DAY
        case 14: return 8;                           // DATE_TIME
        default: return 0;  // UINT, INT32, UINT32, INTERNAL_VARIABLE, DOUBLE, others
    }
}

void LabelPrinterDevice::addOPCUANodes() {
    attach();
    printer_->addOPCUANodes();
}

void LabelPrinterDevice::addOPCUAMethods() { printer_->addOPCUAMethods(); }

std::shared_ptr<DataBlock> LabelPrinterDevice::getReadBlock() const {
    std::lock_guard lock(mutex_);
    return readBlock_;
}

std::shared_ptr<DataBlock> LabelPrinterDevice::getWriteBlock() const {
    std::lock_guard lock(mutex_);
    return writeBlock_;
}

}  // namespace vexo
