#pragma once
// The OPC UA methods of the printers and marking units: each device owns one
// PrinterOpcUaMethods, which adds its method nodes under the device's object and
// answers the calls.
//
// Every call answers one UInt32 output "Result": 0 when the device acted, 1 when it
// could not (unreachable, simulated printer, unknown argument). A method node may
// outlive its device (a reload drops the device while the server still runs): the
// node carries a token, not the device, and a token whose device is gone answers
// BadInternalError with "Result" 1.
//
// The calls run on the OPC UA server thread.
#include <open62541/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vexo {

// The input arguments of one call, as the server checked them against the
// declared ones.
class MethodInput {
public:
    MethodInput(size_t size, const UA_Variant* values) : size_(size), values_(values) {}
    // The first argument as text (empty when it is no String).
    std::string text() const;
    // The first argument as a Boolean (false when it is none).
    bool boolean() const;
    // The first argument as a Byte, when it is one.
    std::optional<uint8_t> byte() const;

private:
    size_t size_;
    const UA_Variant* values_;
};

class PrinterOpcUaMethods {
public:
    struct Argument {
        const char* name;
        UA_UInt32 type;  // numeric id of a namespace-0 data type (UA_NS0ID_STRING ...)
        const char* description;
    };
    // What a call does: nullopt when the device behind the node is gone, otherwise
    // whether it acted. The action must hold its device weakly.
    using Action = std::function<std::optional<bool>(const MethodInput&)>;
    struct Method {
        const char* name;               // node id text, browse name (namespace 1), display name
        const char* description;
        std::optional<Argument> input;  // at most one input argument
        const char* resultDescription;  // of the output "Result"
        Action action;
    };

    PrinterOpcUaMethods() = default;
    ~PrinterOpcUaMethods();
    PrinterOpcUaMethods(const PrinterOpcUaMethods&) = delete;
    PrinterOpcUaMethods& operator=(const PrinterOpcUaMethods&) = delete;

    // Adds the methods, in their order, under `object` (string node ids in `ns`,
    // HasComponent, executable). The actions are taken on the first call; later
    // calls (the server started again) add the same methods to the new server.
    void add(const UA_NodeId& object, UA_UInt16 ns, const std::vector<Method>& methods);

private:
    std::mutex mutex_;
    std::vector<uint64_t> tokens_;  // one per method, in order
};

// The string identifier of a node id (empty for other identifier types).
std::string nodeIdText(const UA_NodeId& id);

}  // namespace vexo
