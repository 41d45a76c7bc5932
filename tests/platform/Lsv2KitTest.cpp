/*
 * Tests the helpers around the Heidenhain LSV2 kit: picking a value out of "key=value;" text, byte
 * swapping, handing out port numbers, and choosing a backend. Port claims are shared by the whole
 * process, so each claim needs a matching release.
 */
#include "platform/Lsv2Kit.h"

#include <gtest/gtest.h>

#include <set>

namespace vl = vexo::platform::lsv2;

// A key must match from its start to the equals sign, so XBlockNr and BlockNrX are not BlockNr.
// The length includes the terminating zero: 123456 with length 4 gives "123". An empty value still
// counts as found.
TEST(Lsv2Kit, GetValFindsWholeKeysAndBoundsTheValue) {
    struct Case {
        const char* text;
        const char* key;
        int length;
        bool found;
        const char* value;
    } cases[] = {
        {"ExecutionMode=Automatic (2);", "ExecutionMode", 256, true, "Automatic (2)"},
        {"A=1;BlockNr=12;C=3;", "BlockNr", 256, true, "12"},
        {"XBlockNr=5;BlockNr=7", "BlockNr", 256, true, "7"},
        {"BlockNrX=5;", "BlockNr", 256, false, ""},
        {"BlockNr=;", "BlockNr", 256, true, ""},
        {"BlockNr=123456;", "BlockNr", 4, true, "123"},
        {"", "BlockNr", 256, false, ""},
    };
    for (const auto& c : cases) {
        char value[256] = "";
        EXPECT_EQ(vl::SC_GetVal(c.text, c.key, value, c.length), c.found) << c.text;
        if (c.found) {
            EXPECT_STREQ(value, c.value) << c.text;
        }
    }
}

TEST(Lsv2Kit, SwapsReverseTheByteOrder) {
    EXPECT_EQ(vl::HN_SwapDWord(0x11223344u), 0x44332211u);
    EXPECT_EQ(vl::HN_SwapWord(0x1234), 0x3412);
}

TEST(Lsv2Kit, EveryTcpLinkGetsItsOwnPortAndSerialPortsAreExclusive) {
    auto a = vl::KitPorts::claimTcp();
    auto b = vl::KitPorts::claimTcp();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    // Serial ports are numbered from zero, so 2 stands for COM3.
    auto com3 = vl::KitPorts::claimSerial(2);
    ASSERT_TRUE(com3);
    EXPECT_FALSE(vl::KitPorts::claimSerial(2));
    vl::KitPorts::release(*a);
    vl::KitPorts::release(*b);
    vl::KitPorts::release(*com3);
    // The claim works again after the release, and the next line gives it back for later tests.
    EXPECT_TRUE(vl::KitPorts::claimSerial(2));
    vl::KitPorts::release(2);
}

TEST(Lsv2Kit, NoRealBackendIsReportedClearly) {
    auto backend = vl::selectLsv2Backend(false);
    EXPECT_FALSE(backend.kit);
    EXPECT_EQ(backend.error.rfind("Heidenhain kit not available: ", 0), 0u);
    EXPECT_TRUE(vl::selectLsv2Backend(true).kit);
}
