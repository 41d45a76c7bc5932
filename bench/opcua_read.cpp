// One OPC UA Read request of 10,000 item variables from the embedded server,
// against the same read from a plain open62541 server that holds 10,000
// static variables of the same types, in the same run and over loopback.
//
//   bench_opcua_read [items] [rounds]
#include <open62541/server.h>
#include <open62541/server_config_default.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/Log.h"
#include "data/DataBlock.h"
#include "data/DataManager.h"
#include "machines/DeviceManager.h"
#include "machines/OPCUAServerDevice.h"
#include "machines/OPCUATestClient.h"

using namespace vexo;
using Clock = std::chrono::steady_clock;

namespace {

// The mapped item types, cycled over the items.
const int kTypes[] = {DataType::BOOL,  DataType::BYTE,   DataType::WORD,   DataType::DWORD,
                      DataType::INT,   DataType::INT32,  DataType::UINT32, DataType::STRING,
                      DataType::DOUBLE, DataType::DATE_TIME_UTC};

// The name doubles as the string node id in namespace 1: PlainServer creates its nodes under it
// and timeReads asks both servers for it, so the two sides must keep using the same form, "I0",
// "I1" and so on.
std::string itemName(int i) { return "I" + std::to_string(i); }

// Derives the value from the index, so neighbouring items differ. Narrow types wrap: item 261 is a
// BYTE and gets 5. A type added to kTypes needs a case here and in PlainServer, or its items keep
// their initial value.
void setItem(Data& item, int i) {
    switch (item.getType()) {
        case DataType::BOOL: item.setBool(i % 2, 0); break;
        case DataType::BYTE: item.setByte(static_cast<uint8_t>(i)); break;
        case DataType::WORD: item.setWord(static_cast<uint16_t>(i)); break;
        case DataType::DWORD:
        case DataType::UINT32: item.setDWord(static_cast<uint32_t>(i)); break;
        case DataType::INT: item.setInt(static_cast<int16_t>(-i)); break;
        case DataType::INT32: item.setInt32(-i); break;
        case DataType::STRING: item.setString("value " + std::to_string(i)); break;
        case DataType::DOUBLE: item.setDouble(i * 0.5); break;
        case DataType::DATE_TIME_UTC: item.setDateTimeUtc(133000000000000000LL + i); break;
    }
}

// A plain server with static variables of the same types and values.
struct PlainServer {
    UA_Server* server = nullptr;
    std::atomic<bool> running{true};
    std::thread thread;

    // Copies the values out of the block once, at construction. The block must therefore be filled
    // before, and later changes to its items don't reach this server.
    PlainServer(uint16_t port, const std::shared_ptr<DataBlock>& block) {
        // The structure is zeroed and given its logger before the defaults are applied, because
        // setMinimal keeps a logger that is already there. This way only errors are printed.
        UA_ServerConfig config;
        std::memset(&config, 0, sizeof config);
        config.logging = UA_Log_Stdout_new(UA_LOGLEVEL_ERROR);
        UA_ServerConfig_setMinimal(&config, port, nullptr);
        server = UA_Server_newWithConfig(&config);
        const int n = block->getDataCount();
        for (int i = 0; i < n; ++i) {
            auto item = block->getDataAt(i);
            const std::string name = item->getName();
            UA_VariableAttributes attr = UA_VariableAttributes_default;
            // Uses the embedded server's own type mapping, so both servers send the same wire type
            // for an item. The casts below must agree with that mapping, since they write straight
            // into memSize bytes.
            const UA_DataType* type = &UA_TYPES[OPCUAServerDevice::uaTypeIndex(item->getType())];
            attr.dataType = type->typeId;
            attr.accessLevel = UA_ACCESSLEVELMASK_READ;
            // Only needs to live for this iteration: adding the node copies the value into the
            // server.
            std::vector<uint8_t> storage(type->memSize);
            UA_String text{};
            void* value = storage.data();
            switch (item->getType()) {
                case DataType::BOOL: *static_cast<UA_Boolean*>(value) = item->getBit(0); break;
                case DataType::BYTE: *static_cast<UA_Byte*>(value) = item->getByte(); break;
                case DataType::WORD: *static_cast<UA_UInt16*>(value) = item->getWord(); break;
                case DataType::DWORD:
                case DataType::UINT32: *static_cast<UA_UInt32*>(value) = item->getDWord(); break;
                case DataType::INT: *static_cast<UA_Int16*>(value) = item->getInt(); break;
                case DataType::INT32: *static_cast<UA_Int32*>(value) = item->getInt32(); break;
                case DataType::DOUBLE: *static_cast<UA_Double*>(value) = item->getDouble(); break;
                case DataType::DATE_TIME_UTC: *static_cast<UA_DateTime*>(value) = item->getDateTimeUtc(); break;
                case DataType::STRING: {
                    // Owns the characters that text points to. A later push_back may move the
                    // strings, which does no harm, as each pointer is used up by the node added in
                    // the same iteration.
                    static std::vector<std::string> keep;
                    keep.push_back(item->toString());
                    text = UA_STRING(const_cast<char*>(keep.back().c_str()));
                    value = &text;
                    break;
                }
            }
            UA_Variant_setScalar(&attr.value, value, type);
            UA_Server_addVariableNode(server, UA_NODEID_STRING(1, const_cast<char*>(name.c_str())),
                                      UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                                      UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                      UA_QUALIFIEDNAME(1, const_cast<char*>(name.c_str())),
                                      UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attr, nullptr, nullptr);
        }
        // All nodes are in place before the server starts, and from here until the join only the
        // thread works on it.
        UA_Server_run_startup(server);
        thread = std::thread([this] {
            while (running) UA_Server_run_iterate(server, true);
        });
    }
    ~PlainServer() {
        // The iteration in progress has to finish before shutdown and delete, or the thread would
        // still be using a server that is being freed.
        running = false;
        thread.join();
        UA_Server_run_shutdown(server);
        UA_Server_delete(server);
    }
};

// Median time of one Read request of every item, in milliseconds.
double timeReads(uint16_t port, int items, int rounds, bool& ok) {
    test::TestClient client;
    ok = client.connect(port) == UA_STATUSCODE_GOOD;
    if (!ok) return 0;
    // The node ids only point into these strings, so names is sized up front and must outlive each
    // request.
    std::vector<std::string> names(items);
    std::vector<UA_ReadValueId> ids(items);
    for (int i = 0; i < items; ++i) {
        names[i] = itemName(i);
        UA_ReadValueId_init(&ids[i]);
        ids[i].nodeId = UA_NODEID_STRING(1, const_cast<char*>(names[i].c_str()));
        ids[i].attributeId = UA_ATTRIBUTEID_VALUE;
    }
    UA_ReadRequest req;
    UA_ReadRequest_init(&req);
    // The request borrows the vector's memory. It must not be passed to UA_ReadRequest_clear,
    // which would try to free it.
    req.nodesToRead = ids.data();
    req.nodesToReadSize = ids.size();
    std::vector<double> ms;
    for (int r = 0; r < rounds + 2; ++r) {
        const auto t0 = Clock::now();
        UA_ReadResponse resp = UA_Client_Service_read(client.get(), req);
        // Taken before the results are counted and freed, so checking them isn't part of the
        // measured time.
        const auto t1 = Clock::now();
        size_t good = 0;
        // Each result must carry a value; a good service result alone would also cover reads in
        // which single items failed.
        for (size_t i = 0; i < resp.resultsSize; ++i) good += resp.results[i].hasValue;
        if (resp.responseHeader.serviceResult != UA_STATUSCODE_GOOD || good != static_cast<size_t>(items)) {
            std::fprintf(stderr, "read failed: %s, %zu values\n",
                         UA_StatusCode_name(resp.responseHeader.serviceResult), good);
            ok = false;
        }
        UA_ReadResponse_clear(&resp);
        if (r >= 2) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());  // 2 warm-ups
    }
    std::sort(ms.begin(), ms.end());
    // The upper of the two middle values when the number is even: with 30 rounds, ms[15], the 16th
    // smallest.
    return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int items = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 30;
    SetReportingLevel(logERROR);

    // Port and host are put into the environment before the device is created.
    const uint16_t ourPort = test::freeLoopbackPort();
    ::setenv("VEXO_OPCUA_PORT", std::to_string(ourPort).c_str(), 1);
    ::setenv("VEXO_OPCUA_HOST", "127.0.0.1", 1);

    auto device = std::make_shared<OPCUAServerDevice>("011", ConnectionParams{});
    DeviceManager::getInstance()->registerDevice("011", device);
    auto block = std::make_shared<DataBlock>("BENCH", "BENCH", "BENCH", 0, device);
    // Types repeat every ten items, so 10,000 items hold 1,000 of each type.
    for (int i = 0; i < items; ++i)
        block->addData(itemName(i), kTypes[i % (sizeof kTypes / sizeof kTypes[0])], 1, 1, false, "", 1000, 1,
                       "bench item");
    // Values are set before either server starts, so both have the same data to return.
    for (int i = 0; i < items; ++i) setItem(*block->getDataAt(i), i);
    DataManager::getInstance()->addDataBlock(block);
    if (device->connect() != 0) {
        std::fprintf(stderr, "embedded server did not start\n");
        return 1;
    }

    // Asked for only after the embedded server is up and holds its own port, so the two cannot
    // collide.
    const uint16_t plainPort = test::freeLoopbackPort();
    double plain = 0, ours = 0;
    bool okPlain = false, okOurs = false;
    {
        // Lives in its own block so that its thread has ended before the device is shut down. Both
        // servers run during both measurements, so each is timed with the other idle beside it.
        PlainServer reference(plainPort, block);
        plain = timeReads(plainPort, items, rounds, okPlain);
        ours = timeReads(ourPort, items, rounds, okOurs);
    }
    device->disconnect();
    DeviceManager::getInstance()->stopAll(false);
    // Leaves before the report, as a failed run has a time of 0 or an incomplete one, and the
    // ratio would mean nothing.
    if (!okPlain || !okOurs) return 1;

    std::printf("OPC UA Read of %d variables, median of %d requests over loopback\n", items, rounds);
    std::printf("  plain open62541 server, static variables: %8.2f ms\n", plain);
    std::printf("  embedded server, item variables:           %8.2f ms\n", ours);
    std::printf("  ratio embedded / plain:                    %8.2f (target <= 2)\n", ours / plain);
    return 0;
}
