// Where the items of an S7 block lie in the PLC's bytes, and the Snap7 transfers of
// each area against Snap7's own server.
#include <gtest/gtest.h>
#include <snap7.h>

#include "data/Data.h"
#include "machines/s7/S7Layout.h"
#include "S7TestServer.h"

namespace vexo::s7 {
namespace {

using Bytes = std::vector<uint8_t>;

// A bare number means a data block, and 65535 is the highest accepted. For the other areas the
// number is where the transfer starts, so 0 is valid.
TEST(S7Address, AreaAndNumber) {
    struct Case {
        const char* text;
        Area area;
        int number;
    } cases[] = {
        {"DB12", Area::DB, 12}, {"1234", Area::DB, 1234}, {"DB0", Area::DB, 0}, {"MB100", Area::MK, 100},
        {"MB0", Area::MK, 0},   {"EB0", Area::PE, 0},     {"AB3", Area::PA, 3}, {"TM0", Area::TM, 0},
        {"CT7", Area::CT, 7},   {"65535", Area::DB, 65535},
    };
    for (const auto& c : cases) {
        auto a = parseAddress(c.text);
        ASSERT_TRUE(a) << c.text;
        EXPECT_EQ(a->area, c.area) << c.text;
        EXPECT_EQ(a->number, c.number) << c.text;
    }
    // Refused are a missing number, an unknown prefix, a sign, a fraction, a space and a number
    // above 65535. Each refusal must also give a reason.
    for (const char* bad : {"", "DB", "XDB5", "DB-1", "DB1.2", "65536", "MB 4", "D12"}) {
        std::string why;
        EXPECT_FALSE(parseAddress(bad, &why)) << bad;
        EXPECT_FALSE(why.empty());
    }
}

// The amount counts elements, the size counts bytes. An odd size is rounded up: 3 bytes of
// counters become 2 elements and 4 bytes, so a buffer must be sized by `bytes`, not by the size
// asked for.
TEST(S7Layout, TimersAndCountersTakeTwoBytesEach) {
    struct Case {
        Area area;
        int size;
        int amount;
        size_t bytes;
    } cases[] = {{Area::DB, 6, 6, 6}, {Area::MK, 1, 1, 1}, {Area::TM, 4, 2, 4}, {Area::CT, 3, 2, 4}, {Area::TM, 0, 0, 0}};
    for (const auto& c : cases) {
        Transfer t = transferFor(c.area, c.size);
        EXPECT_EQ(t.amount, c.amount);
        EXPECT_EQ(t.bytes, c.bytes);
    }
}

// Each item is given as type, byte-order flag and count. Images hold numbers low byte first: with
// flag 1 the PLC's 00 2A becomes 2A 00, with flag 0 the bytes are taken in the order they lie.
struct LayoutCase {
    const char* name;
    std::vector<ItemSpec> items;
    Bytes plc;                  // the block's bytes in the PLC
    std::vector<Bytes> images;  // what each item receives
};

// Items follow each other without alignment: after a BOOL at 0, DATE lies at 1 and TIME at 3. A
// STRING of 10 takes 12 bytes, two of them header, so the next item is at 12. An ARRAY of 4 takes
// 5. A WORD of count 2 takes 4 bytes, but its image holds only the first element. Types without
// bytes here leave the offset where it was.
TEST(S7Layout, ImagesFromTheBytesReadAndBackAgain) {
    const LayoutCase cases[] = {
        {"WORD DWORD big-endian", {{WORD, 1, 1}, {DWORD, 1, 1}}, {0x00, 0x2A, 0x00, 0x01, 0x11, 0x70},
         {{0x2A, 0x00}, {0x70, 0x11, 0x01, 0x00}}},
        {"WORD DWORD LSB", {{WORD, 0, 1}, {DWORD, 0, 1}}, {0x00, 0x2A, 0x00, 0x01, 0x11, 0x70},
         {{0x00, 0x2A}, {0x00, 0x01, 0x11, 0x70}}},
        {"BOOL DATE TIME", {{BOOL, 1, 1}, {DATE, 1, 1}, {TIME, 1, 1}}, {0x01, 0x12, 0x34, 0x00, 0x00, 0x00, 0x01},
         {{0x01}, {0x34, 0x12}, {0x01, 0x00, 0x00, 0x00}}},
        {"BOOL DATE TIME LSB", {{BOOL, 0, 1}, {DATE, 0, 1}, {TIME, 0, 1}}, {0x01, 0x34, 0x12, 0x01, 0x00, 0x00, 0x00},
         {{0x01}, {0x34, 0x12}, {0x01, 0x00, 0x00, 0x00}}},
        {"INT then WORD keep their places", {{INT, 1, 1}, {WORD, 1, 1}}, {0xFF, 0xFE, 0x00, 0x07},
         {{0xFE, 0xFF}, {0x07, 0x00}}},
        {"WORD count 2 then BYTE", {{WORD, 1, 2}, {BYTE, 1, 1}}, {0x00, 0x05, 0x00, 0x00, 0x09},
         {{0x05, 0x00}, {0x09}}},
        {"STRING 10 holding abc, then BYTE", {{STRING, 1, 10}, {BYTE, 1, 1}},
         {10, 3, 'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 0x42}, {{'a', 'b', 'c'}, {0x42}}},
        {"ARRAY of 4 then BYTE one further", {{ARRAY, 1, 4}, {BYTE, 1, 1}}, {1, 2, 3, 4, 0, 0x33},
         {{1, 2, 3, 4}, {0x33}}},
        {"DATE_TIME ends the block", {{DATE_TIME, 1, 1}}, {1, 2, 3, 4, 5, 6, 7, 8},
         {{0, 8, 7, 6, 5, 4, 3, 2, 1}}},
        {"numbers without bytes here", {{UINT, 1, 1}, {INT32, 1, 1}, {DOUBLE, 1, 1}, {BYTE, 1, 1}}, {0x11},
         {{}, {}, {}, {0x11}}},
    };
    for (const auto& c : cases) {
        auto images = decodeItems(c.items, c.plc.data(), c.plc.size());
        EXPECT_EQ(images, c.images) << c.name;
        // Encoding the images must give the same bytes, including the string header, whose 10
        // comes from the item's count and whose 3 comes from the image's length.
        EXPECT_EQ(encodeItems(c.items, images, c.plc.size()), c.plc) << c.name;
    }
}

// Only the characters are reversed; the two header bytes keep their places, and encoding reverses
// the text back to abc.
TEST(S7Layout, StringReversedWithLSB) {
    Bytes plc = {10, 3, 'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0};
    auto images = decodeItems({{STRING, 0, 10}}, plc.data(), plc.size());
    EXPECT_EQ(images[0], (Bytes{'c', 'b', 'a'}));
    EXPECT_EQ(encodeItems({{STRING, 0, 10}}, images, plc.size()), plc);
}

// Strings and arrays are cut to the bytes that exist: with 4 bytes in the block and 2 used by the
// header, a claimed length of 250 gives 2 characters. Fixed-size items are all or nothing: the
// WORD at offset 3 of a 4-byte block gets an empty image, not half a value.
TEST(S7Layout, NothingIsReadPastTheBlock) {
    struct Case {
        const char* name;
        std::vector<ItemSpec> items;
        Bytes plc;
        std::vector<Bytes> images;
    } cases[] = {
        {"current length above maximum", {{STRING, 1, 4}}, {4, 200, 'w', 'x', 'y', 'z'}, {{'w', 'x', 'y', 'z'}}},
        {"maximum beyond the block", {{STRING, 1, 4}}, {250, 250, 'w', 'x'}, {{'w', 'x'}}},
        {"array beyond the block", {{BYTE, 1, 1}, {ARRAY, 1, 4}}, {9, 1, 2}, {{9}, {1, 2}}},
        {"word beyond the block", {{ARRAY, 1, 2}, {WORD, 1, 1}}, {1, 2, 0, 4}, {{1, 2}, {}}},
        {"date-time cut short", {{DATE_TIME, 1, 1}}, {1, 2, 3}, {{}}},
    };
    for (const auto& c : cases) {
        // The block's bytes sit alone on the heap: AddressSanitizer sees any read past them.
        auto heap = std::make_unique<uint8_t[]>(c.plc.size());
        std::copy(c.plc.begin(), c.plc.end(), heap.get());
        EXPECT_EQ(decodeItems(c.items, heap.get(), c.plc.size()), c.images) << c.name;
    }
}

TEST(S7Layout, WriteIsZeroFilledToItsSize) {
    // A WORD never read writes two zero bytes; a block larger than its items gets zeros.
    EXPECT_EQ(encodeItems({{WORD, 1, 1}, {BYTE, 1, 1}}, {{}, {7}}, 5), (Bytes{0, 0, 7, 0, 0}));
    // The DWORD is laid out as 4 3 2 1 and then cut to the two bytes of the block.
    EXPECT_EQ(encodeItems({{DWORD, 1, 1}}, {{1, 2, 3, 4}}, 2), (Bytes{4, 3}));
}

// What each area's Snap7 transfer moves, against Snap7's own server: timers and
// counters fill two bytes per element of the buffer.
TEST(S7Transfer, EveryAreaAgainstSnap7Server) {
    testing::S7TestServer server;
    using S = testing::S7TestServer;
    struct Case {
        S::AreaCode code;
        Area area;
        int number;
    } cases[] = {{S::DB, Area::DB, 5}, {S::MK, Area::MK, 20}, {S::PE, Area::PE, 0},
                 {S::PA, Area::PA, 4},  {S::TM, Area::TM, 0},  {S::CT, Area::CT, 0}};
    for (const auto& c : cases) {
        // Only data blocks are told apart by number; for the other areas the number is an offset
        // into a single memory, so area 0 is filled.
        auto& b = server.area(c.code, c.area == Area::DB ? c.number : 0);
        // Each byte holds its offset plus one, so a value read back tells where it came from, and
        // offset 0 differs from an untouched zero.
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i + 1);
    }
    int port = server.start();
    S7Object client = Cli_Create();
    // Snap7 reads this parameter through a pointer to a 16-bit value, and it has to be set before
    // connecting.
    uint16_t p = static_cast<uint16_t>(port);
    Cli_SetParam(client, p_u16_RemotePort, &p);
    ASSERT_EQ(Cli_ConnectTo(client, "127.0.0.1", 0, 2), 0);
    for (const auto& c : cases) {
        // Six bytes in every area: an amount of 6 for the byte areas, but 3 for timers and
        // counters.
        Transfer t = transferFor(c.area, 6);
        std::vector<uint8_t> buffer(t.bytes + 16, 0xEE);  // guard bytes after the buffer
        int rc = -1;
        switch (c.area) {
            case Area::DB: rc = Cli_DBRead(client, c.number, 0, t.amount, buffer.data()); break;
            case Area::MK: rc = Cli_MBRead(client, c.number, t.amount, buffer.data()); break;
            case Area::PE: rc = Cli_EBRead(client, c.number, t.amount, buffer.data()); break;
            case Area::PA: rc = Cli_ABRead(client, c.number, t.amount, buffer.data()); break;
            case Area::TM: rc = Cli_TMRead(client, c.number, t.amount, buffer.data()); break;
            case Area::CT: rc = Cli_CTRead(client, c.number, t.amount, buffer.data()); break;
        }
        ASSERT_EQ(rc, 0) << static_cast<int>(c.area);
        // A data block is read from its offset 0. Elsewhere the number is the starting byte, so MK
        // at 20 must return 21, 22 and so on.
        int first = c.area == Area::DB ? 0 : c.number;
        for (size_t i = 0; i < t.bytes; ++i) EXPECT_EQ(buffer[i], first + i + 1) << static_cast<int>(c.area) << " " << i;
        // Intact guard bytes show that Snap7 wrote no more than `bytes`, so a buffer of that size
        // is large enough.
        for (size_t i = t.bytes; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xEE) << "guard " << i;
    }
    Cli_Destroy(&client);
}

}  // namespace
}  // namespace vexo::s7
