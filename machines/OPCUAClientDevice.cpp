/*
 * Keeps the items of a block in step with variables on a remote OPC UA server, one service call
 * per block. Data crosses in two stages so that the handle lock is held only for network work:
 * readBlock packs each answer into scratch bytes that storeBlock later unpacks into the items, and
 * encodeBlock packs the items' raw bytes that writeBlock turns into values to send. The node lists
 * for both directions are built by requestFor and reused until the block object behind an id
 * changes. Failed service calls are sorted by connectionLost into a lost link or a mere refusal,
 * while failures of single items on reading go through reportItem, which keeps the log from
 * repeating them every poll.
 */
#include "machines/OPCUAClientDevice.h"

#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/plugin/log_stdout.h>

#include <cstring>

#include "core/Log.h"
#include "data/DataBlock.h"
#include "machines/DeviceSettings.h"
#include "machines/uaclient/OPCUAClientValues.h"

namespace vexo {

namespace {

// What storeBlock finds for each item in the scratch bytes written by readBlock:
// kind, status (4 bytes), image length (4 bytes), image.
enum ItemKind : uint8_t { kStored, kBadStatus, kNoValue, kWrongType, kNoMapping };

// Least significant byte first, whatever the host's byte order: 0x00000102 is appended as 02 01 00
// 00. getU32 is the exact inverse, so the two must change together.
void putU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Reads four bytes without a length check; the caller has to know that they are there.
uint32_t getU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

std::string statusName(UA_StatusCode s) { return UA_StatusCode_name(s); }

}  // namespace

// The nodes of one block's items, in item order (the item count is not limited).
struct OPCUAClientDevice::Request {
    // Weak, so that a cached request does not keep a replaced block alive. requestFor compares it
    // with the block it is given to tell whether the entry still fits.
    std::weak_ptr<DataBlock> block;
    // One entry per item, mapped or not, so result i of a read belongs to item i.
    std::vector<UA_ReadValueId> reads;
    std::vector<UA_WriteValue> writes;   // mapped items only
    std::vector<size_t> writeItems;      // item index of each write entry
    // The node ids were allocated by requestFor, and each write entry also owns the value left
    // from the last write; the vectors alone would free neither.
    ~Request() {
        for (auto& r : reads) UA_ReadValueId_clear(&r);
        for (auto& w : writes) UA_WriteValue_clear(&w);
    }
};

OPCUAClientDevice::OPCUAClientDevice(std::string id, OPCUAClientParams params, DeviceContext context)
    : PollingDevice(std::move(id), std::move(context)), params_(std::move(params)) {
    // A dead server is tried again once a second, not on every poll.
    setReconnectPause(std::chrono::milliseconds(1000));
}

OPCUAClientDevice::~OPCUAClientDevice() {
    // Called here rather than left to the base destructor: by then the overrides of this class,
    // closeLink among them, can no longer be reached by a virtual call.
    shutdown();
    requests_.clear();
}

std::shared_ptr<IDevice> OPCUAClientDevice::create(const std::string& id, const DeviceSettings& settings,
                                                   const DeviceContext& context) {
    return std::make_shared<OPCUAClientDevice>(id, OPCUAClientParams::fromSettings(settings), context);
}

std::string OPCUAClientDevice::endpointUrl() const {
    return "opc.tcp://" + params_.ip + ":" + std::to_string(params_.port);
}

IoResult OPCUAClientDevice::openLink(bool quiet) {
    const std::string url = endpointUrl();
    if (!quiet) {
        VLOG_INFO << "Connecting to OPCUAClientDevice " << url;
    }
    // A new client for every connection: a client whose connection failed or was
    // dropped never stands in the way of the next one. Connected outside the handle
    // lock, so a write pass meanwhile fails at once.
    UA_ClientConfig config;
    // Zeroed first because setDefault looks at what is already in the config. The logger is put in
    // before that call so that the library keeps it instead of installing its own, more talkative
    // one.
    std::memset(&config, 0, sizeof config);
    config.logging = UA_Log_Stdout_new(UA_LOGLEVEL_FATAL);
    UA_ClientConfig_setDefault(&config);
    // In milliseconds, 1000 unless setRequestTimeout changed it. The value is copied into the
    // client, which is why a change waits for the next connection.
    config.timeout = static_cast<UA_UInt32>(requestTimeout_.load().count());
    UA_Client* client = UA_Client_newWithConfig(&config);
    if (!client) return IoResult::lost("OPCUA connection error status code: BadOutOfMemory");
    UA_StatusCode rc = UA_Client_connect(client, url.c_str());
    if (rc != UA_STATUSCODE_GOOD) {
        // A client that failed to connect never reaches client_, so it has to be freed here.
        UA_Client_delete(client);
        return IoResult::lost("OPCUA connection error status code: " + statusName(rc));
    }
    // The lock covers only the exchange. closeLink frees a client left from an earlier connection
    // before the pointer is overwritten, otherwise it would leak.
    auto lock = lockHandle();
    closeLink();
    client_ = client;
    return IoResult::ok();
}

void OPCUAClientDevice::onConnected() {
    {
        // Forgetting the recorded failures makes one that is still there after a reconnect appear
        // in the log once more.
        std::lock_guard<std::mutex> lock(reportMutex_);
        reported_.clear();
        anyReported_ = false;
    }
    VLOG_INFO << "OPCUAClientDevice Connected";
}

// Can be called repeatedly, as a null client_ makes it do nothing. The cached requests stay: they
// hold node ids and values, nothing that belongs to the client.
void OPCUAClientDevice::closeLink() {
    if (client_) {
        UA_Client_disconnect(client_);
        UA_Client_delete(client_);
        client_ = nullptr;
    }
}

// Returns the cached node lists of the block or builds them on first use. The caller holds the
// handle lock, which guards requests_, and the reference is good until the entry for that id is
// rebuilt.
OPCUAClientDevice::Request& OPCUAClientDevice::requestFor(const std::shared_ptr<DataBlock>& block) {
    auto& slot = requests_[block->getId()];
    // A block of the same id from a newer configuration gets requests of its own.
    if (slot && slot->block.lock() == block) return *slot;
    slot = std::make_unique<Request>();
    slot->block = block;
    const auto items = block->getItems();
    slot->reads.resize(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        UA_ReadValueId& r = slot->reads[i];
        UA_ReadValueId_init(&r);
        // The item index becomes the 16-bit namespace: index 2 and name "Speed" give ns=2;s=Speed.
        // The ALLOC form copies the name, since the request outlives the string it came from.
        r.nodeId = UA_NODEID_STRING_ALLOC(static_cast<UA_UInt16>(items[i]->getIndex()), items[i]->getName().c_str());
        r.attributeId = UA_ATTRIBUTEID_VALUE;
        // An item without an OPC UA type is still read but never written. With items 0, 1 and 2
        // where 1 has no type, writes gets two entries and writeItems holds 0 and 2.
        if (!uaclient::typeFor(items[i]->getType())) continue;
        UA_WriteValue w;
        UA_WriteValue_init(&w);
        // A deep copy, because the destructor clears the read and the write entry separately; a
        // shared string would be freed twice.
        UA_NodeId_copy(&r.nodeId, &w.nodeId);
        w.attributeId = UA_ATTRIBUTEID_VALUE;
        w.value.hasValue = true;
        // Copies the structure only, so the vector's entry takes over the node id. Clearing w
        // afterwards would leave that entry pointing at freed memory.
        slot->writes.push_back(w);
        slot->writeItems.push_back(i);
    }
    return *slot;
}

// Needs a non-null client_, since the state query below uses it. Both callers have tested that
// before making their service call.
bool OPCUAClientDevice::connectionLost(uint32_t status) const {
    if (status == UA_STATUSCODE_BADTIMEOUT || status == UA_STATUSCODE_BADCONNECTIONCLOSED ||
        status == UA_STATUSCODE_BADSECURECHANNELCLOSED || status == UA_STATUSCODE_BADSESSIONCLOSED ||
        status == UA_STATUSCODE_BADSESSIONIDINVALID || status == UA_STATUSCODE_BADCOMMUNICATIONERROR ||
        status == UA_STATUSCODE_BADDISCONNECT || status == UA_STATUSCODE_BADNOTCONNECTED ||
        status == UA_STATUSCODE_BADSERVERNOTCONNECTED)
        return true;
    // For other codes the client's own state decides: a session that is no longer activated counts
    // as a lost link even if the status names some other failure.
    UA_SecureChannelState channel;
    UA_SessionState session;
    UA_StatusCode connect;
    UA_Client_getState(client_, &channel, &session, &connect);
    return session != UA_SESSIONSTATE_ACTIVATED || connect != UA_STATUSCODE_GOOD;
}

IoResult OPCUAClientDevice::readBlock(const PolledBlock& polled, BlockBuffer& scratch) {
    if (polled.items.empty()) return IoResult::skipped();
    if (!client_) return IoResult::lost("OPCUA connection lost");
    Request& req = requestFor(polled.block);
    UA_ReadRequest request;
    UA_ReadRequest_init(&request);
    // The request only borrows the cached array. It is therefore never cleared, which would free
    // the node ids needed by the next poll.
    request.nodesToRead = req.reads.data();
    request.nodesToReadSize = req.reads.size();
    UA_ReadResponse response = UA_Client_Service_read(client_, request);
    const UA_StatusCode service = response.responseHeader.serviceResult;
    // Stays as constructed when the service call itself succeeds, even if single items failed;
    // those failures travel in the scratch bytes.
    IoResult result;
    if (service != UA_STATUSCODE_GOOD) {
        VLOG_ERROR << "OPCUA readRegisters error.  Review Configuration '" << statusName(service);
        result = connectionLost(service) ? IoResult::lost("OPCUA connection lost")
                                         : IoResult::refused("OPCUA readRegisters error.  Review Configuration '" +
                                                             statusName(service));
    } else {
        // The images are taken here, where the response lives; the items get them in
        // storeBlock, without the handle lock.
        scratch.bytes.clear();
        std::vector<uint8_t> image;
        for (size_t i = 0; i < polled.items.size(); ++i) {
            uint8_t kind = kBadStatus;
            uint32_t status = UA_STATUSCODE_BADNOTHINGTODO;  // the server sent fewer results
            image.clear();
            if (i < response.resultsSize) {
                const UA_DataValue& dv = response.results[i];
                // OPC UA leaves the status out of a result when it is good, so a missing one is
                // not an error.
                status = dv.hasStatus ? dv.status : UA_STATUSCODE_GOOD;
                if (status != UA_STATUSCODE_GOOD) {
                    kind = kBadStatus;
                } else if (!dv.hasValue) {
                    kind = kNoValue;
                } else {
                    switch (uaclient::imageFromVariant(polled.items[i]->getType(), dv.value, image)) {
                        case uaclient::Conversion::Stored: kind = kStored; break;
                        case uaclient::Conversion::NoValue: kind = kNoValue; break;
                        case uaclient::Conversion::WrongType: kind = kWrongType; break;
                        case uaclient::Conversion::NoMapping: kind = kNoMapping; break;
                    }
                }
            }
            // Each record is a 9-byte header (1 + 4 + 4) and the image: two image bytes make 11 in
            // all, a failed item takes just 9. storeBlock relies on this layout and on there being
            // one record per item, in order.
            scratch.bytes.push_back(kind);
            putU32(scratch.bytes, status);
            putU32(scratch.bytes, static_cast<uint32_t>(image.size()));
            scratch.bytes.insert(scratch.bytes.end(), image.begin(), image.end());
        }
        scratch.count = static_cast<int>(polled.items.size());
    }
    // Runs on both branches. The images were copied out above, so nothing in scratch refers to the
    // response any more.
    UA_ReadResponse_clear(&response);
    return result;
}

// Remembers the last status of each item name and logs only a change. The sequence bad, same bad,
// good, bad gives two lines, for the first and the last, because the good status in between
// replaces the record.
void OPCUAClientDevice::reportItem(const std::string& name, uint32_t status, const std::string& line) {
    // A good item needs a look only while some failure is on record.
    if (status == UA_STATUSCODE_GOOD && !anyReported_.load()) return;
    {
        std::lock_guard<std::mutex> lock(reportMutex_);
        if (status != UA_STATUSCODE_GOOD) anyReported_ = true;
        auto it = reported_.find(name);
        if (it != reported_.end() && it->second == status) return;
        reported_[name] = status;
    }
    if (!line.empty()) {
        VLOG_ERROR << line;
    }
}

// Runs without the handle lock, so it uses only the scratch bytes and never client_. Returns true
// when setRaw reported a change for at least one item.
bool OPCUAClientDevice::storeBlock(const PolledBlock& polled, const BlockBuffer& scratch) {
    bool changed = false;
    size_t pos = 0;
    const auto& b = scratch.bytes;
    std::vector<uint8_t> image;
    for (size_t i = 0; i < polled.items.size() && pos + 9 <= b.size(); ++i) {
        const auto& item = polled.items[i];
        const uint8_t kind = b[pos];
        const uint32_t status = getU32(&b[pos + 1]);
        const uint32_t len = getU32(&b[pos + 5]);
        pos += 9;
        image.assign(b.begin() + static_cast<long>(pos), b.begin() + static_cast<long>(pos + len));
        pos += len;
        switch (kind) {
            case kStored:
            // An item without a mapping is stored like a good one and clears any failure on
            // record, so it produces no log line.
            case kNoMapping:
                if (item->setRaw(image)) changed = true;
                reportItem(item->getName(), UA_STATUSCODE_GOOD, std::string());
                break;
            // In this and the following failure cases setRaw is not called: the item keeps its
            // last value.
            case kBadStatus:
                reportItem(item->getName(), status,
                           "OPCUA Item error: '" + item->getName() + " Status: " + std::to_string(status));
                break;
            case kNoValue:
                // The server's own status was good here. Passing that on would record the item as
                // healthy and suppress the line, so a bad status is put in its place.
                reportItem(item->getName(), UA_STATUSCODE_BADNODATA, "OPCUA without value: '" + item->getName());
                break;
            case kWrongType:
                reportItem(item->getName(), UA_STATUSCODE_BADTYPEMISMATCH,
                           "OPCUA Item error: '" + item->getName() + " Status: " +
                               std::to_string(UA_STATUSCODE_BADTYPEMISMATCH) + " (value of another type than " +
                               dataTypeName(item->getType()) + ")");
                break;
        }
    }
    return changed;
}

void OPCUAClientDevice::encodeBlock(const DataBlock& block, BlockBuffer& image) {
    // Each item's image, length first: writeBlock turns them into the values to send.
    image.bytes.clear();
    const auto items = block.getItems();
    // Items without an OPC UA type are included as well, so that position i in the image is item
    // i, as writeItems expects. An item with three raw bytes takes 4 + 3 = 7.
    for (const auto& item : items) {
        auto raw = item->getRaw();
        putU32(image.bytes, static_cast<uint32_t>(raw.size()));
        image.bytes.insert(image.bytes.end(), raw.begin(), raw.end());
    }
    image.count = static_cast<int>(items.size());
}

IoResult OPCUAClientDevice::writeBlock(const DataBlock& block, const BlockBuffer& image) {
    if (!client_) return IoResult::lost("OPCUA connection lost");
    // requestFor identifies a block by its shared pointer, which is recovered here from the
    // reference. The block must be owned by a shared_ptr, or this call throws.
    auto self = block.shared_from_this();
    Request& req = requestFor(std::const_pointer_cast<DataBlock>(self));
    // Answered without asking the server, as a Write call needs at least one node.
    if (req.writes.empty()) return IoResult::refused("OPCUA writeRegisters error: no item of the block has an OPC UA type");
    // The item images, in item order.
    std::vector<std::vector<uint8_t>> raws;
    for (size_t pos = 0; pos + 4 <= image.bytes.size();) {
        uint32_t len = getU32(&image.bytes[pos]);
        pos += 4;
        raws.emplace_back(image.bytes.begin() + static_cast<long>(pos), image.bytes.begin() + static_cast<long>(pos + len));
        pos += len;
    }
    const auto items = block.getItems();
    for (size_t k = 0; k < req.writes.size(); ++k) {
        size_t i = req.writeItems[k];
        // Frees the value of the previous write before the new one takes its place. If no image
        // exists for the item, the value stays empty.
        UA_Variant_clear(&req.writes[k].value.value);
        if (i < raws.size() && i < items.size())
            uaclient::variantFromImage(items[i]->getType(), raws[i], req.writes[k].value.value);
    }
    UA_WriteRequest request;
    UA_WriteRequest_init(&request);
    request.nodesToWrite = req.writes.data();
    request.nodesToWriteSize = req.writes.size();
    UA_WriteResponse response = UA_Client_Service_write(client_, request);
    const UA_StatusCode service = response.responseHeader.serviceResult;
    IoResult result;
    if (service != UA_STATUSCODE_GOOD) {
        std::string text = "OPCUA writeRegisters error.  Review Configuration '" + std::to_string(service);
        result = connectionLost(service) ? IoResult::lost("OPCUA connection lost") : IoResult::refused(text);
        if (!result.isOk() && result.status == IoStatus::Lost) {
            VLOG_ERROR << text;
        }
    } else {
        // The block counts as written only when every item was.
        for (size_t k = 0; k < req.writes.size(); ++k) {
            // A result the server did not send counts as a failure, so a short answer cannot pass
            // for a complete write.
            UA_StatusCode s = k < response.resultsSize ? response.results[k] : UA_STATUSCODE_BADNOTHINGTODO;
            if (s != UA_STATUSCODE_GOOD) {
                // Only the first failing item is named; the loop ends there, since one failure is
                // enough to refuse the block.
                result = IoResult::refused("OPCUA writeRegisters error: '" + items[req.writeItems[k]]->getName() +
                                           " Status: " + std::to_string(s));
                break;
            }
        }
    }
    UA_WriteResponse_clear(&response);
    return result;
}

}  // namespace vexo
