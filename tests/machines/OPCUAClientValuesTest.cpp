// Item images from the values of a real open62541 server's variables, and item values
// written back to them, for every item type.
#include <gtest/gtest.h>
#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/plugin/log_stdout.h>

#include <cstring>

#include "data/Data.h"
#include "machines/uaclient/OPCUAClientValues.h"
#include "UaTestServer.h"

namespace vexo::uaclient {
namespace {

using Bytes = std::vector<uint8_t>;

class OPCUAClientValuesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new testing::UaTestServer;
        server->add<UA_Boolean>("B", &UA_TYPES[UA_TYPES_BOOLEAN], true);
        server->add<UA_Byte>("Y", &UA_TYPES[UA_TYPES_BYTE], 0xAB);
        server->add<UA_UInt16>("W", &UA_TYPES[UA_TYPES_UINT16], 0x1234);
        server->add<UA_Int16>("I", &UA_TYPES[UA_TYPES_INT16], -2);
        server->add<UA_UInt32>("D", &UA_TYPES[UA_TYPES_UINT32], 70000);
        server->add<UA_Int32>("L", &UA_TYPES[UA_TYPES_INT32], -70000);
        server->add<UA_Float>("F", &UA_TYPES[UA_TYPES_FLOAT], 1.5f);
        server->add<UA_Double>("R", &UA_TYPES[UA_TYPES_DOUBLE], 0.1);
        server->addString("S", "a;b");
        server->add<UA_DateTime>("T", &UA_TYPES[UA_TYPES_DATETIME], 133000000000000123LL);
        server->start();
        UA_ClientConfig config;
        // The struct is zeroed first because UA_ClientConfig_setDefault keeps a logger that is
        // already set; the one chosen below then survives, and only fatal messages reach the test
        // output. The client takes the config over, so it is not cleared here.
        std::memset(&config, 0, sizeof config);
        config.logging = UA_Log_Stdout_new(UA_LOGLEVEL_FATAL);
        UA_ClientConfig_setDefault(&config);
        client = UA_Client_newWithConfig(&config);
        std::string url = "opc.tcp://127.0.0.1:" + std::to_string(server->port());
        ASSERT_EQ(UA_Client_connect(client, url.c_str()), UA_STATUSCODE_GOOD);
    }
    static void TearDownTestSuite() {
        // The client goes first, while the server can still answer the closing of its session.
        UA_Client_disconnect(client);
        UA_Client_delete(client);
        delete server;
    }

    // The result of the read is not checked: if it fails, the variant stays as initialised, empty,
    // and the comparison in the test fails. The node id only borrows `name`, hence the const_cast
    // without a copy. The caller clears the variant.
    static UA_Variant read(const char* name) {
        UA_Variant v;
        UA_Variant_init(&v);
        UA_Client_readValueAttribute(client, UA_NODEID_STRING(1, const_cast<char*>(name)), &v);
        return v;
    }

    static testing::UaTestServer* server;
    static UA_Client* client;
};

testing::UaTestServer* OPCUAClientValuesTest::server = nullptr;
UA_Client* OPCUAClientValuesTest::client = nullptr;

TEST_F(OPCUAClientValuesTest, ImagesOfEveryItemType) {
    // Images are little-endian: 70000 is 0x00011170 and gives 70 11 01 00, -70000 is 0xFFFEEE90
    // and gives 90 EE FE FF. A node may serve several types, as 'W' does for WORD and UINT, but
    // equal width is not enough: a UInt32 is refused for INT32.
    struct Case {
        const char* node;
        int type;
        Conversion result;
        Bytes image;
    } cases[] = {
        {"B", BOOL, Conversion::Stored, {1}},
        {"Y", BYTE, Conversion::Stored, {0xAB}},
        {"W", WORD, Conversion::Stored, {0x34, 0x12}},
        {"W", UINT, Conversion::Stored, {0x34, 0x12}},
        {"I", INT, Conversion::Stored, {0xFE, 0xFF}},
        {"D", DWORD, Conversion::Stored, {0x70, 0x11, 0x01, 0x00}},
        {"D", UINT32, Conversion::Stored, {0x70, 0x11, 0x01, 0x00}},
        {"L", INT32, Conversion::Stored, {0x90, 0xEE, 0xFE, 0xFF}},
        {"R", DOUBLE, Conversion::Stored, {0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0x3F}},
        {"S", STRING, Conversion::Stored, {'a', ';', 'b'}},
        {"T", DATE_TIME_UTC, Conversion::Stored, {0x7B, 0x80, 0x20, 0x9B, 0xCB, 0x82, 0xD8, 0x01}},
        // A value of another type than the item's is refused, never read as the item's.
        {"Y", DOUBLE, Conversion::WrongType, {}},
        {"F", DOUBLE, Conversion::WrongType, {}},
        {"W", DWORD, Conversion::WrongType, {}},
        {"S", INT32, Conversion::WrongType, {}},
        {"D", INT32, Conversion::WrongType, {}},
        {"B", TIME, Conversion::NoMapping, {}},
        {"B", ARRAY, Conversion::NoMapping, {}},
    };
    for (const auto& c : cases) {
        UA_Variant v = read(c.node);
        // The stale byte shows that a refused value empties the image instead of leaving old
        // content in it.
        Bytes image = {0xEE};
        EXPECT_EQ(imageFromVariant(c.type, v, image), c.result) << c.node << " " << c.type;
        EXPECT_EQ(image, c.image) << c.node << " " << c.type;
        UA_Variant_clear(&v);
    }
    // A variant that holds nothing has a result of its own, apart from a value of the wrong type.
    UA_Variant empty;
    UA_Variant_init(&empty);
    Bytes image;
    EXPECT_EQ(imageFromVariant(WORD, empty, image), Conversion::NoValue);
}

TEST_F(OPCUAClientValuesTest, ItemValuesWrittenArriveAsTheServersTypes) {
    // These values stay on the server, so a test that expects the suite's first values must run
    // before this one. The bytes 85 FF are the INT -123, and the eight bytes for 'R' are the
    // double 1.5.
    struct Case {
        const char* node;
        int type;
        Bytes image;
    } cases[] = {
        {"B", BOOL, {0}},
        {"Y", BYTE, {0x12}},
        {"W", WORD, {0xCD, 0xAB}},
        {"I", INT, {0x85, 0xFF}},
        {"D", DWORD, {0x01, 0x02, 0x03, 0x04}},
        {"L", INT32, {0xFF, 0xFF, 0xFF, 0x7F}},
        {"R", DOUBLE, {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}},
        {"S", STRING, {'x', 'y', 'z'}},
        {"T", DATE_TIME_UTC, {1, 2, 3, 4, 5, 6, 7, 0}},
    };
    for (const auto& c : cases) {
        Data item(nullptr, c.node, c.type, 1, 1, false, "");
        item.setRaw(c.image);
        UA_Variant v;
        ASSERT_TRUE(variantFromItem(item, v)) << c.node;
        // The server accepts a value only if its type fits the variable's, so a good status also
        // proves that variantFromItem picked the right type; reading back then checks the bytes.
        EXPECT_EQ(UA_Client_writeValueAttribute(client, UA_NODEID_STRING(1, const_cast<char*>(c.node)), &v),
                  UA_STATUSCODE_GOOD)
            << c.node;
        UA_Variant_clear(&v);
        UA_Variant back = read(c.node);
        Bytes image;
        EXPECT_EQ(imageFromVariant(c.type, back, image), Conversion::Stored) << c.node;
        EXPECT_EQ(image, c.image) << c.node;
        UA_Variant_clear(&back);
    }
    // An item type without a mapping makes variantFromItem return false, which a caller must check
    // before it uses the variant.
    Data unmapped(nullptr, "X", TIME, 1, 1, false, "");
    UA_Variant v;
    EXPECT_FALSE(variantFromItem(unmapped, v));
}

}  // namespace
}  // namespace vexo::uaclient
