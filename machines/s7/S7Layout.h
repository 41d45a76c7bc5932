#pragma once
// How the items of a Siemens S7 block lie in the PLC's bytes: the area and number of
// a block's `db` text, the amount and buffer of one Snap7 transfer, the item images
// taken from a buffer that was read, and the bytes written back. Pure functions: the
// device and the tests share them, and nothing here reaches outside the buffer it is
// given.
//
// PLC data is big-endian; item images are least significant byte first. bitEndian 1
// (the default) reads a number's bytes in PLC order, 0 ("LSB") the other way round.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vexo::s7 {

enum class Area { DB, MK, PE, PA, TM, CT };

struct Address {
    Area area = Area::DB;
    // The DB number for a data block; the start byte (merkers, inputs, outputs) or
    // the first timer or counter otherwise.
    int number = 0;
};

// "DB12", "MB100", "EB0", "AB3", "TM5", "CT0", or a number alone for a data block
// ("1234" is DB 1234). Empty, with a reason in `why`, for any other text.
std::optional<Address> parseAddress(const std::string& db, std::string* why = nullptr);

// Bytes per value of an item type (the device's getDataTypeSize).
int typeSize(int type);

struct ItemSpec {
    int type = 0;
    int bitEndian = 1;
    int count = 1;
};

// One Snap7 transfer of a block: the amount passed to the library (bytes, or timers
// and counters for those areas) and the bytes of the buffer it fills or sends.
// Timers and counters are two bytes each, so a block of n bytes takes n/2 of them,
// rounded up.
struct Transfer {
    int amount = 0;
    size_t bytes = 0;
};
Transfer transferFor(Area area, int blockSize);

// The image of every item, in order, from the bytes read. A number whose bytes lie
// (partly) beyond the buffer gets an empty image; a string's characters stop at its
// maximum length and at the buffer's end.
std::vector<std::vector<uint8_t>> decodeItems(const std::vector<ItemSpec>& items, const uint8_t* bytes,
                                              size_t size);
// The same, handing each item's image to `take(index, image)` in turn (one buffer,
// reused for every item).
template <class Take>
void decodeEachItem(const std::vector<ItemSpec>& items, const uint8_t* bytes, size_t size, Take&& take);

// The image of one item at `offset` of the bytes; returns where the next item starts.
size_t decodeItem(const ItemSpec& item, const uint8_t* bytes, size_t size, size_t offset, std::vector<uint8_t>& image);

template <class Take>
void decodeEachItem(const std::vector<ItemSpec>& items, const uint8_t* bytes, size_t size, Take&& take) {
    std::vector<uint8_t> image;
    size_t offset = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        offset = decodeItem(items[i], bytes, size, offset, image);
        take(i, image);
    }
}

// The bytes to write: each item at the place its read takes it from, built from its
// image (the exact inverse of decodeItems, so an unchanged block writes back the
// bytes it was read from); bytes no item covers are 0. Always `size` bytes.
std::vector<uint8_t> encodeItems(const std::vector<ItemSpec>& items,
                                 const std::vector<std::vector<uint8_t>>& images, size_t size);

}  // namespace vexo::s7
