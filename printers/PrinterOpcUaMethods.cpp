/*
 * Adds method nodes to the OPC UA server and routes their calls to device actions. add() stores
 * each action in a process-wide map under a new token and gives the node that token as its
 * context; onCall looks the token up, runs the action and writes the result. The destructor
 * removes the tokens, so a node left in the server finds no action. The map and the token counter
 * are shared by all devices and guarded by g_actionsMutex.
 */
#include "printers/PrinterOpcUaMethods.h"

#include <open62541/server.h>

#include <map>

#include "machines/OPCUAServerDevice.h"

namespace vexo {

namespace {

constexpr UA_UInt32 RESULT_OK = 0;
constexpr UA_UInt32 RESULT_NOK = 1;

// The actions behind the method nodes, by the token each node carries.
std::mutex g_actionsMutex;
std::map<uint64_t, PrinterOpcUaMethods::Action> g_actions;
// Starts at 1, so a node with a null context, read as 0, matches no action. Tokens are not handed
// out again, so an old node cannot reach a newer device's action.
uint64_t g_nextToken = 1;

void setResult(size_t outputSize, UA_Variant* output, UA_UInt32 value) {
    if (outputSize < 1) return;
    // onCall sets the result twice; clearing first frees the earlier copy, which would otherwise
    // leak.
    UA_Variant_clear(&output[0]);
    UA_Variant_setScalarCopy(&output[0], &value, &UA_TYPES[UA_TYPES_UINT32]);
}

UA_StatusCode onCall(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* context, const UA_NodeId*, void*,
                     size_t inputSize, const UA_Variant* input, size_t outputSize, UA_Variant* output) {
    setResult(outputSize, output, RESULT_NOK);
    PrinterOpcUaMethods::Action action;
    {
        // The action is copied under the lock but runs after it is released. A slow action then
        // does not hold up other calls, and one that drops the last reference to its device can
        // let the destructor take this same mutex.
        std::lock_guard lock(g_actionsMutex);
        auto it = g_actions.find(reinterpret_cast<uintptr_t>(context));
        if (it != g_actions.end()) action = it->second;
    }
    // An erased token leaves the function empty, which counts the same as an action that finds its
    // device gone.
    const std::optional<bool> acted = action ? action(MethodInput(inputSize, input)) : std::nullopt;
    if (!acted) return UA_STATUSCODE_BADINTERNALERROR;
    setResult(outputSize, output, *acted ? RESULT_OK : RESULT_NOK);
    return UA_STATUSCODE_GOOD;
}

UA_LocalizedText localized(const char* text) {
    return UA_LOCALIZEDTEXT(const_cast<char*>("en-US"), const_cast<char*>(text));
}

// The argument only points at the texts, so they must live until the server has copied them in
// UA_Server_addMethodNode.
UA_Argument argument(const char* name, UA_UInt32 type, const char* description) {
    UA_Argument a;
    UA_Argument_init(&a);
    a.name = UA_STRING(const_cast<char*>(name));
    a.dataType = UA_NODEID_NUMERIC(0, type);
    a.valueRank = UA_VALUERANK_SCALAR;
    a.description = localized(description);
    return a;
}

}  // namespace

std::string MethodInput::text() const {
    std::string out;
    if (size_ >= 1 && UA_Variant_hasScalarType(&values_[0], &UA_TYPES[UA_TYPES_STRING])) {
        const auto* s = static_cast<const UA_String*>(values_[0].data);
        // A UA_String carries a length and no terminating zero, and an empty one may have no
        // usable data pointer.
        if (s->length > 0) out.assign(reinterpret_cast<const char*>(s->data), s->length);
    }
    return out;
}

bool MethodInput::boolean() const {
    return size_ >= 1 && UA_Variant_hasScalarType(&values_[0], &UA_TYPES[UA_TYPES_BOOLEAN]) &&
           *static_cast<const UA_Boolean*>(values_[0].data);
}

std::optional<uint8_t> MethodInput::byte() const {
    if (size_ < 1 || !UA_Variant_hasScalarType(&values_[0], &UA_TYPES[UA_TYPES_BYTE])) return std::nullopt;
    return *static_cast<const UA_Byte*>(values_[0].data);
}

PrinterOpcUaMethods::~PrinterOpcUaMethods() {
    // A call that copied its action before this point may still run it afterwards.
    std::lock_guard lock(g_actionsMutex);
    for (uint64_t token : tokens_) g_actions.erase(token);
}

void PrinterOpcUaMethods::add(const UA_NodeId& object, UA_UInt16 ns, const std::vector<Method>& methods) {
    std::vector<uint64_t> tokens;
    {
        std::lock_guard lock(mutex_);
        // Tokens are paired with methods by index, so a later call must pass the same methods in
        // the same order.
        if (tokens_.empty()) {
            std::lock_guard actions(g_actionsMutex);
            for (const Method& m : methods) {
                tokens_.push_back(g_nextToken++);
                g_actions[tokens_.back()] = m.action;
            }
        }
        tokens = tokens_;
    }
    // Works on the copy of the tokens, so mutex_ is not held while the server is in use.
    OPCUAServerDevice::withServer([&](UA_Server* server) {
        for (size_t i = 0; i < methods.size() && i < tokens.size(); ++i) {
            const Method& m = methods[i];
            UA_MethodAttributes attr = UA_MethodAttributes_default;
            attr.displayName = localized(m.name);
            attr.description = localized(m.description);
            attr.executable = true;
            attr.userExecutable = true;
            UA_Argument input;
            UA_Argument_init(&input);
            if (m.input) input = argument(m.input->name, m.input->type, m.input->description);
            const UA_Argument output = argument("Result", UA_NS0ID_UINT32, m.resultDescription);
            UA_Server_addMethodNode(server, UA_NODEID_STRING(ns, const_cast<char*>(m.name)), object,
                                    UA_NODEID_NUMERIC(0, UA_NS0ID_HASCOMPONENT),
                                    UA_QUALIFIEDNAME(1, const_cast<char*>(m.name)), attr, onCall, m.input ? 1 : 0,
                                    m.input ? &input : nullptr, 1, &output,
                                    reinterpret_cast<void*>(static_cast<uintptr_t>(tokens[i])), nullptr);
        }
    });
}

std::string nodeIdText(const UA_NodeId& id) {
    if (id.identifierType != UA_NODEIDTYPE_STRING) return {};
    return std::string(reinterpret_cast<const char*>(id.identifier.string.data), id.identifier.string.length);
}

}  // namespace vexo
