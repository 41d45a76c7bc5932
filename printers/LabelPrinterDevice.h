#pragma once
// A label printer on the gateway (ZebraPrinterDevice, SATOPrinterDevice): a device
// that owns one printer driver, keeps it connected from the main loop's tick, asks
// for its status at most once a second, mirrors its connection into the device's
// connected flag and offers the printer's OPC UA object and methods.
//
// The device has two data blocks, "<KIND>.READ" (item "STATUS") and the writable
// "<KIND>.WRITE" (item "SEND"). Labels reach the printer only through the OPC UA
// methods: writing the block only clears its modified flag.
//
// Releasing the device (stop, reload, replacement) ends the printer connection and
// lets go of the blocks, so an old device never stays connected beside its successor.
#include <asio/io_context.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "machines/DeviceContext.h"
#include "machines/DeviceSettings.h"
#include "machines/IDevice.h"
#include "printers/ConnectionReport.h"
#include "printers/LabelPrinter.h"

namespace vexo {

class DataManager;

class LabelPrinterDevice : public IDeviceOPCUA {
public:
    struct Names {
        const char* readBlock;       // "ZEBRA.READ"
        const char* writeBlock;      // "ZEBRA.WRITE"
        const char* disconnectText;  // "ZEBRA Printer Device  Disconnected"
    };

    // data: the data memory the blocks go to (the process's when empty).
    LabelPrinterDevice(std::string id, ConnectionParams params, Names names, std::shared_ptr<LabelPrinter> printer,
                       std::shared_ptr<DataManager> data = nullptr);
    ~LabelPrinterDevice() override;

    int16_t connect() override;
    void disconnect() override;
    void tick() override;
    int readRegisters(std::shared_ptr<DataBlock> block) override;
    int writeRegisters(std::shared_ptr<DataBlock> block) override;
    int getDataTypeSize(int type) const override;
    int getAddressMode() const override { return 1; }
    int getDeviceCategory() const override { return 4; }
    void addOPCUANodes() override;
    void addOPCUAMethods() override;

    LabelPrinter& getPrinter() { return *printer_; }
    std::shared_ptr<DataBlock> getReadBlock() const;
    std::shared_ptr<DataBlock> getWriteBlock() const;

    static constexpr std::chrono::seconds STATUS_PERIOD{1};

    // Item type code to size in device units, shared by the printer and marking
    // devices: UINT, INT32, UINT32, INTERNAL_VARIABLE, DOUBLE and unknown codes give 0.
    static int printerDataTypeSize(int type);

    // The factory's entry: the keys IP, PORT and SIMULATED, the context's data memory,
    // clock and I/O context (without an I/O context there is no printer device).
    template <class D>
    static std::shared_ptr<IDevice> createFrom(const std::string& id, const DeviceSettings& settings,
                                               const DeviceContext& context) {
        if (!context.io) return nullptr;
        auto device = std::make_shared<D>(id, connectionParamsFrom(settings), *context.io, context.data);
        if (context.clock) device->setClock(context.clock);
        return device;
    }

private:
    void attach();
    void createDataBlocks();

    const Names names_;
    const std::shared_ptr<LabelPrinter> printer_;
    const std::shared_ptr<DataManager> data_;
    ConnectionReport report_;

    mutable std::mutex mutex_;  // guards the fields below
    std::shared_ptr<DataBlock> readBlock_;
    std::shared_ptr<DataBlock> writeBlock_;
    bool attached_ = false;
    bool released_ = false;     // disconnect() ended it; only connect() brings it back
    std::optional<TimePoint> lastStatusRequest_;  // main loop only
};

}  // namespace vexo
