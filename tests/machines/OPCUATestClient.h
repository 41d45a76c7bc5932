/*
 * Gives tests blocking access to an OPC UA server over IPv4 loopback, and a way to occupy a port
 * so that a server start meets a taken one. One client handle is configured in the constructor,
 * used by every request and freed in the destructor, so a test connects before it reads, writes or
 * browses. Results reach the test as status codes, plain values with a failure marker, or
 * open62541 structures that the caller must clear. Alarm arrays are first read as a variant and
 * then decoded from raw bytes, without a connection.
 */
#pragma once
// A real open62541 client for the embedded server tests, on loopback, plus a
// free-port helper. Everything synchronous; each call reports its status.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/plugin/log_stdout.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/FreePort.h"

namespace vexo::test {

// A TCP port that nothing listens on right now.
using testsupport::freeLoopbackPort;

// A socket listening on the loopback port (holds the port taken while it lives).
class PortBlocker {
public:
    // If any of socket, bind or listen fails, ok_ stays false and nothing is thrown, so check ok()
    // before relying on the port being held.
    explicit PortBlocker(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
    }
    ~PortBlocker() { release(); }
    // Frees the port before the object dies. Resetting fd_ to -1 makes a second call, including
    // the destructor's, do nothing.
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Tells whether the constructor got the port; release() does not change it.
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// The decoded fields of one "Alarm.Type" value, taken from its binary body.
struct DecodedAlarm {
    uint16_t code = 0;
    uint8_t type = 0;
    uint8_t priority = 0;
    std::string description;
    bool operator==(const DecodedAlarm&) const = default;
};

// Owns one UA_Client through a raw pointer, hence no copying: two owners would delete the same
// handle.
class TestClient {
public:
    TestClient() {
        UA_ClientConfig cfg;
        // The default setup looks at fields already present in the config, so they must be zero
        // rather than stack garbage.
        std::memset(&cfg, 0, sizeof cfg);
        // Set before the defaults are applied, which keep a logger that is already there.
        cfg.logging = UA_Log_Stdout_new(UA_LOGLEVEL_FATAL);  // keep test output quiet
        UA_ClientConfig_setDefault(&cfg);
        // In milliseconds; it bounds how long a blocking call waits for an answer.
        cfg.timeout = 5000;
        // The client takes over the config's contents, so cfg is not cleared here.
        client_ = UA_Client_newWithConfig(&cfg);
    }
    ~TestClient() {
        UA_Client_disconnect(client_);
        UA_Client_delete(client_);
    }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    UA_StatusCode connect(uint16_t port) {
        const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(port);
        return UA_Client_connect(client_, url.c_str());
    }
    // Closes the session but keeps the handle, so connect() can be called again on the same
    // object.
    void disconnect() { UA_Client_disconnect(client_); }
    UA_Client* get() { return client_; }

    // Reads the Value attribute; the variant is owned by the caller (UA_Variant_clear).
    UA_StatusCode readValue(const UA_NodeId& node, UA_Variant& out) {
        // Leaves an empty variant if the read fails, so the caller can clear it either way.
        UA_Variant_init(&out);
        return UA_Client_readValueAttribute(client_, node, &out);
    }
    // Reads Value with the full DataValue (status and hasValue).
    UA_DataValue readDataValue(const UA_NodeId& node) {
        UA_ReadValueId rv;
        UA_ReadValueId_init(&rv);
        rv.nodeId = node;
        rv.attributeId = UA_ATTRIBUTEID_VALUE;
        UA_ReadRequest req;
        UA_ReadRequest_init(&req);
        req.nodesToRead = &rv;
        req.nodesToReadSize = 1;
        UA_ReadResponse resp = UA_Client_Service_read(client_, req);
        UA_DataValue dv;
        UA_DataValue_init(&dv);
        // A failed service call is folded into the value's own status, so callers check one place.
        // The returned value is the caller's to clear.
        if (resp.responseHeader.serviceResult != UA_STATUSCODE_GOOD) {
            dv.hasStatus = true;
            dv.status = resp.responseHeader.serviceResult;
        } else if (resp.resultsSize == 1) {
            // A deep copy, because clearing the response below frees the original.
            UA_DataValue_copy(&resp.results[0], &dv);
        }
        UA_ReadResponse_clear(&resp);
        return dv;
    }
    // typeIndex must describe the same memory layout as T, for example UA_Int32 with
    // UA_TYPES_INT32; the compiler cannot check it. The variant only borrows the local value, so
    // it is not cleared.
    template <class T>
    UA_StatusCode writeScalar(const UA_NodeId& node, T value, int typeIndex) {
        UA_Variant v;
        UA_Variant_setScalar(&v, &value, &UA_TYPES[typeIndex]);
        return UA_Client_writeValueAttribute(client_, node, &v);
    }
    UA_StatusCode writeString(const UA_NodeId& node, const std::string& s) {
        // Borrows the bytes of s for the duration of the call. The length is explicit, so embedded
        // zero bytes are sent too.
        UA_String str{s.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(s.data()))};
        UA_Variant v;
        UA_Variant_setScalar(&v, &str, &UA_TYPES[UA_TYPES_STRING]);
        return UA_Client_writeValueAttribute(client_, node, &v);
    }

    std::string browseName(const UA_NodeId& node, uint16_t* ns = nullptr) {
        UA_QualifiedName q;
        UA_QualifiedName_init(&q);
        if (UA_Client_readBrowseNameAttribute(client_, node, &q) != UA_STATUSCODE_GOOD) return "<none>";
        std::string s(reinterpret_cast<char*>(q.name.data), q.name.length);
        if (ns) *ns = q.namespaceIndex;
        UA_QualifiedName_clear(&q);
        return s;
    }
    std::string displayName(const UA_NodeId& node) {
        UA_LocalizedText t;
        UA_LocalizedText_init(&t);
        if (UA_Client_readDisplayNameAttribute(client_, node, &t) != UA_STATUSCODE_GOOD) return "<none>";
        std::string s = text(t);
        UA_LocalizedText_clear(&t);
        return s;
    }
    std::string description(const UA_NodeId& node) {
        UA_LocalizedText t;
        UA_LocalizedText_init(&t);
        if (UA_Client_readDescriptionAttribute(client_, node, &t) != UA_STATUSCODE_GOOD) return "<none>";
        std::string s = text(t);
        UA_LocalizedText_clear(&t);
        return s;
    }
    // A failed read gives UA_NODECLASS_UNSPECIFIED.
    UA_NodeClass nodeClass(const UA_NodeId& node) {
        UA_NodeClass c = UA_NODECLASS_UNSPECIFIED;
        UA_Client_readNodeClassAttribute(client_, node, &c);
        return c;
    }
    // A failed read gives the null id; otherwise the caller owns the id.
    UA_NodeId dataType(const UA_NodeId& node) {
        UA_NodeId t = UA_NODEID_NULL;
        UA_Client_readDataTypeAttribute(client_, node, &t);
        return t;
    }
    int accessLevel(const UA_NodeId& node) {
        UA_Byte a = 0;
        // -1 cannot be confused with a real level, which is one byte, 0 to 255.
        if (UA_Client_readAccessLevelAttribute(client_, node, &a) != UA_STATUSCODE_GOOD) return -1;
        return a;
    }
    int valueRank(const UA_NodeId& node) {
        UA_Int32 r = 0;
        // -1 is a legitimate rank (scalar), so failure needs a value outside the defined ranks.
        if (UA_Client_readValueRankAttribute(client_, node, &r) != UA_STATUSCODE_GOOD) return -99;
        return r;
    }

    // Targets of the forward references of `referenceType` (exactly, no subtypes)
    // from `node`.
    std::vector<UA_NodeId> children(const UA_NodeId& node, const UA_NodeId& referenceType) {
        std::vector<UA_NodeId> out;
        UA_BrowseDescription bd;
        UA_BrowseDescription_init(&bd);
        bd.nodeId = node;
        bd.referenceTypeId = referenceType;
        bd.includeSubtypes = false;
        bd.browseDirection = UA_BROWSEDIRECTION_FORWARD;
        bd.resultMask = UA_BROWSERESULTMASK_ALL;
        UA_BrowseRequest req;
        UA_BrowseRequest_init(&req);
        req.nodesToBrowse = &bd;
        req.nodesToBrowseSize = 1;
        // Zero means the client sets no limit on references per node.
        req.requestedMaxReferencesPerNode = 0;
        UA_BrowseResponse resp = UA_Client_Service_browse(client_, req);
        for (size_t i = 0; i < resp.resultsSize; ++i) {
            for (size_t j = 0; j < resp.results[i].referencesSize; ++j) {
                UA_NodeId id;
                // Copied deeply so the ids outlive the response; the caller must clear each one.
                UA_NodeId_copy(&resp.results[i].references[j].nodeId.nodeId, &id);
                out.push_back(id);
            }
            // Continuation points are not expected for the small test spaces.
        }
        UA_BrowseResponse_clear(&resp);
        return out;
    }
    bool hasChild(const UA_NodeId& parent, const UA_NodeId& referenceType, const UA_NodeId& child) {
        bool found = false;
        for (auto& id : children(parent, referenceType)) {
            // No early exit on a match, since the remaining ids still have to be cleared.
            if (UA_NodeId_equal(&id, &child)) found = true;
            UA_NodeId_clear(&id);
        }
        return found;
    }
    // Index of a namespace URI in the server's table, or -1.
    int namespaceIndex(const std::string& uri) {
        UA_String u = UA_STRING(const_cast<char*>(uri.c_str()));
        UA_UInt16 idx = 0;
        if (UA_Client_NamespaceGetIndex(client_, &u, &idx) != UA_STATUSCODE_GOOD) return -1;
        return idx;
    }

    // Joins text and locale as "text@locale", so one comparison covers both: "Pump" in "en" gives
    // "Pump@en", and an empty locale leaves a trailing "@".
    static std::string text(const UA_LocalizedText& t) {
        return std::string(reinterpret_cast<char*>(t.text.data), t.text.length) + "@" +
               std::string(reinterpret_cast<char*>(t.locale.data), t.locale.length);
    }

    // Decodes an array of "Alarm.Type" values from their binary bodies (the client
    // does not know the type, so each one arrives as an encoded ExtensionObject).
    static bool decodeAlarms(const UA_Variant& v, std::vector<DecodedAlarm>& out, UA_NodeId* encodingId = nullptr) {
        out.clear();
        // A variant without a type fails; one of another type passes only with arrayLength 0,
        // leaving out empty.
        if (v.type != &UA_TYPES[UA_TYPES_EXTENSIONOBJECT]) return v.arrayLength == 0 && v.type != nullptr;
        const auto* eos = static_cast<const UA_ExtensionObject*>(v.data);
        for (size_t i = 0; i < v.arrayLength; ++i) {
            const UA_ExtensionObject& eo = eos[i];
            if (eo.encoding != UA_EXTENSIONOBJECT_ENCODED_BYTESTRING) return false;
            if (encodingId) UA_NodeId_copy(&eo.content.encoded.typeId, encodingId);
            const UA_ByteString& b = eo.content.encoded.body;
            // Fixed part: 2 bytes code, 1 type, 1 priority, 4 description length.
            if (b.length < 8) return false;
            DecodedAlarm a;
            std::memcpy(&a.code, b.data, 2);  // little-endian on the wire and here
            a.type = b.data[2];
            a.priority = b.data[3];
            int32_t len;
            std::memcpy(&len, b.data + 4, 4);
            // A null string is encoded with length -1 and is read as an empty description.
            if (len < 0) len = 0;
            // The body must end exactly with the description: "Hot" has length 3, so 11 bytes are
            // required. On a mismatch, out keeps the alarms decoded so far.
            if (b.length != 8 + static_cast<size_t>(len)) return false;
            a.description.assign(reinterpret_cast<const char*>(b.data + 8), static_cast<size_t>(len));
            out.push_back(a);
        }
        return true;
    }

private:
    UA_Client* client_;
};

}  // namespace vexo::test
