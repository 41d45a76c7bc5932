#pragma once
// Reads and writes the items of its blocks from and to the variables of a remote OPC UA
// server with the open62541 client, on the polling runtime: every 100 ms one Read
// service call per block, and one Write service call per block write, whatever the
// number of items (the requests are built once per block and reused).
//
// Settings keys: IP and PORT; the endpoint is "opc.tcp://<IP>:<PORT>", no security,
// anonymous session. An item's variable is ns=<item index>;s=<item name>; the item
// types and the OPC UA types they take are in machines/uaclient/OPCUAClientValues.h.
// A value of another type than the item's is refused for that item; a write that the
// server refuses for any item leaves the block modified.
//
// The device polls in a thread of its own: neither the connection nor a request to a
// dead server ever holds up the main loop. A lost connection is closed and opened
// anew by the runtime, with a new client.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "machines/DeviceSettings.h"
#include "machines/PollingDevice.h"

struct UA_Client;

namespace vexo {

// The settings keys of an OPC UA client device: IP, PORT.
using OPCUAClientParams = AddressParams;

class OPCUAClientDevice : public PollingDevice {
public:
    OPCUAClientDevice(std::string id, OPCUAClientParams params, DeviceContext context = DeviceContext::process());
    ~OPCUAClientDevice() override;

    static std::shared_ptr<IDevice> create(const std::string& id, const DeviceSettings& settings,
                                           const DeviceContext& context);

    int getDataTypeSize(int) const override { return 1; }
    int getAddressMode() const override { return 0; }
    int getDeviceCategory() const override { return 1; }

    const OPCUAClientParams& params() const { return params_; }
    std::string endpointUrl() const;
    // Time limit of a connection attempt and of one service call (1 s); taken by the
    // next connection.
    void setRequestTimeout(std::chrono::milliseconds timeout) { requestTimeout_ = timeout; }

protected:
    IoResult openLink(bool quiet) override;
    void closeLink() override;
    IoResult readBlock(const PolledBlock& block, BlockBuffer& scratch) override;
    bool storeBlock(const PolledBlock& block, const BlockBuffer& scratch) override;
    void encodeBlock(const DataBlock& block, BlockBuffer& image) override;
    IoResult writeBlock(const DataBlock& block, const BlockBuffer& image) override;
    void onConnected() override;

private:
    struct Request;  // the nodes of one block's items, built once
    Request& requestFor(const std::shared_ptr<DataBlock>& block);
    // True when a failed service call means the connection is gone.
    bool connectionLost(uint32_t status) const;
    // Logs an item's failure once, until its status changes or the link is new.
    void reportItem(const std::string& name, uint32_t status, const std::string& line);

    OPCUAClientParams params_;
    std::atomic<std::chrono::milliseconds> requestTimeout_{std::chrono::milliseconds(1000)};
    UA_Client* client_ = nullptr;  // guarded by the handle lock
    // Keyed by block id; guarded by the handle lock.
    std::map<std::string, std::unique_ptr<Request>> requests_;
    std::mutex reportMutex_;
    std::map<std::string, uint32_t> reported_;  // item name -> status last logged
    std::atomic<bool> anyReported_{false};       // reported_ holds a failure
};

}  // namespace vexo
