#pragma once
// A plain open62541 server on a loopback port with variables ns=<ns>;s=<name> of
// given types and values, for the OPC UA client device's tests and benchmark. It can
// be stopped and started again (on the same port) with the same variables.
// Header-only so the benchmark programs can use it too.
#include <open62541/plugin/log_stdout.h>
#include <open62541/server.h>
#include <open62541/server_config_default.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "S7TestServer.h"  // freeLoopbackPort

namespace vexo::testing {

class UaTestServer {
public:
    ~UaTestServer() {
        stop();
        for (auto& v : variables_) UA_Variant_clear(&v.value);
    }

    // A variable with a scalar value of the type (its memory layout is T's).
    template <typename T>
    void add(const std::string& name, const UA_DataType* type, T value, UA_UInt16 ns = 1) {
        Variable v{name, ns, {}};
        UA_Variant_setScalarCopy(&v.value, &value, type);
        variables_.push_back(v);
        if (server_) addNode(variables_.back());
    }
    void addString(const std::string& name, const std::string& text, UA_UInt16 ns = 1) {
        UA_String s{text.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(text.data()))};
        add(name, &UA_TYPES[UA_TYPES_STRING], s, ns);
    }

    int start(int port = 0) {
        stop();
        port_ = port ? port : freeLoopbackPort();
        UA_ServerConfig config;
        std::memset(&config, 0, sizeof config);
        config.logging = UA_Log_Stdout_new(UA_LOGLEVEL_FATAL);
        UA_ServerConfig_setMinimal(&config, static_cast<UA_UInt16>(port_), nullptr);
        server_ = UA_Server_newWithConfig(&config);
        if (!server_) throw std::runtime_error("UA_Server_newWithConfig failed");
        // Namespaces up to 3, so items with another index find their variables.
        for (int i = 2; i <= 3; ++i)
            UA_Server_addNamespace(server_, ("urn:vexo:test:" + std::to_string(i)).c_str());
        for (auto& v : variables_) addNode(v);
        if (UA_Server_run_startup(server_) != UA_STATUSCODE_GOOD) throw std::runtime_error("UA server startup failed");
        running_ = true;
        thread_ = std::thread([this] {
            while (running_) UA_Server_run_iterate(server_, true);
        });
        return port_;
    }

    void stop() {
        if (!server_) return;
        running_ = false;
        thread_.join();
        UA_Server_run_shutdown(server_);
        UA_Server_delete(server_);
        server_ = nullptr;
    }

    int port() const { return port_; }

    // The variable's current value (cleared by the caller with UA_Variant_clear).
    UA_Variant value(const std::string& name, UA_UInt16 ns = 1) {
        UA_Variant out;
        UA_Variant_init(&out);
        UA_Server_readValue(server_, UA_NODEID_STRING(ns, const_cast<char*>(name.c_str())), &out);
        return out;
    }
    template <typename T>
    void set(const std::string& name, const UA_DataType* type, T v, UA_UInt16 ns = 1) {
        UA_Variant value;
        UA_Variant_setScalar(&value, &v, type);
        UA_Server_writeValue(server_, UA_NODEID_STRING(ns, const_cast<char*>(name.c_str())), value);
    }

private:
    struct Variable {
        std::string name;
        UA_UInt16 ns;
        UA_Variant value;
    };

    void addNode(Variable& v) {
        UA_VariableAttributes attr = UA_VariableAttributes_default;
        attr.dataType = v.value.type->typeId;
        attr.accessLevel = UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE;
        UA_Variant_copy(&v.value, &attr.value);
        UA_Server_addVariableNode(server_, UA_NODEID_STRING(v.ns, const_cast<char*>(v.name.c_str())),
                                  UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                                  UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                  UA_QUALIFIEDNAME(v.ns, const_cast<char*>(v.name.c_str())),
                                  UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attr, nullptr, nullptr);
        UA_Variant_clear(&attr.value);
    }

    std::vector<Variable> variables_;
    UA_Server* server_ = nullptr;
    std::atomic<bool> running_{false};
    std::thread thread_;
    int port_ = 0;
};

}  // namespace vexo::testing
