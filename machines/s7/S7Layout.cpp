#include "machines/s7/S7Layout.h"

#include <algorithm>

#include "data/Data.h"

namespace vexo::s7 {

namespace {

struct Prefix {
    const char* text;
    Area area;
};
// The order in which the area letters are looked for.
constexpr Prefix kPrefixes[] = {{"DB", Area::DB}, {"MB", Area::MK}, {"EB", Area::PE},
                                {"AB", Area::PA}, {"TM", Area::TM}, {"CT", Area::CT}};

bool parseNumber(const std::string& digits, int& out) {
    if (digits.empty() || digits.size() > 5) return false;
    int v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > 65535) return false;
    out = v;
    return true;
}

// The values of a fixed width kept as they stand in the PLC's bytes (in reverse with
// order 1): every type but DATE_TIME, STRING and ARRAY, which have a layout of their own.
bool isPlainValue(int type) {
    switch (type) {
        case BOOL:
        case BYTE:
        case WORD:
        case INT:
        case DATE:
        case DWORD:
        case TIME:
        case TIME_OF_DAY:
            return true;
        default:
            return false;
    }
}

// The place and width an item takes in the block's bytes, as the read walks them.
// `stringMax` is the maximum length of an S7 string found at that place (the read
// takes it from the PLC's bytes, the write from the item's count).
struct Span {
    size_t width = 0;    // bytes of the value itself
    size_t advance = 0;  // where the next item starts, from this one
};

Span spanOf(const ItemSpec& item, size_t stringMax) {
    size_t count = static_cast<size_t>(std::max(item.count, 1));
    if (isPlainValue(item.type) || item.type == DATE_TIME) {
        size_t w = static_cast<size_t>(typeSize(item.type));
        // Items with a count above 1 take their whole share of the block, so the next
        // item never overlaps them.
        return {w, w * count};
    }
    switch (item.type) {
        case STRING:
            return {stringMax + 2, stringMax + 2};
        case ARRAY:
            // The next item starts one byte after the elements (order 1); with order 0
            // the array reads nothing and the next item starts one byte on.
            return item.bitEndian == 1 ? Span{count, count + 1} : Span{0, 1};
        default:
            return {0, 0};
    }
}

}  // namespace

std::optional<Address> parseAddress(const std::string& db, std::string* why) {
    for (const auto& p : kPrefixes) {
        size_t at = db.find(p.text);
        if (at == std::string::npos) continue;
        Address a;
        a.area = p.area;
        if (at != 0 || !parseNumber(db.substr(2), a.number)) {
            if (why) *why = "an S7 address is DB, MB, EB, AB, TM or CT followed by a number (0-65535)";
            return std::nullopt;
        }
        return a;
    }
    Address a;
    if (!parseNumber(db, a.number)) {
        if (why) *why = "an S7 address is DB, MB, EB, AB, TM or CT followed by a number, or a DB number";
        return std::nullopt;
    }
    return a;
}

int typeSize(int type) {
    switch (type) {
        case BOOL:
        case BYTE:
        case STRING:
        case ARRAY:
            return 1;
        case WORD:
        case INT:
        case DATE:
            return 2;
        case DWORD:
        case TIME:
        case TIME_OF_DAY:
            return 4;
        case DATE_TIME:
            return 8;
        default:
            return 0;
    }
}

Transfer transferFor(Area area, int blockSize) {
    size_t size = static_cast<size_t>(std::max(blockSize, 0));
    if (area == Area::TM || area == Area::CT) {
        size_t elements = (size + 1) / 2;
        return {static_cast<int>(elements), 2 * elements};
    }
    return {static_cast<int>(size), size};
}

size_t decodeItem(const ItemSpec& item, const uint8_t* bytes, size_t size, size_t offset, std::vector<uint8_t>& image) {
    image.clear();
    size_t left = offset < size ? size - offset : 0;
    const uint8_t* b = bytes + std::min(offset, size);
    size_t stringMax = (item.type == STRING && left >= 1) ? b[0] : 0;
    Span span = spanOf(item, stringMax);
    if (isPlainValue(item.type)) {
        if (left >= span.width) {
            image.assign(b, b + span.width);
            if (item.bitEndian == 1) std::reverse(image.begin(), image.end());
        }
        return offset + span.advance;
    }
    switch (item.type) {
        case DATE_TIME:
            // Nine bytes: the eight of the value and the one after it, which is 0
            // when the value ends the block.
            if (left >= 8) {
                image.assign(b, b + 8);
                image.push_back(left > 8 ? b[8] : 0);
                if (item.bitEndian == 1) std::reverse(image.begin(), image.end());
            }
            break;
        case STRING:
            if (left >= 2) {
                size_t n = std::min<size_t>({b[1], b[0], left - 2});
                image.assign(b + 2, b + 2 + n);
                if (item.bitEndian != 1) std::reverse(image.begin(), image.end());
            }
            break;
        case ARRAY:
            if (item.bitEndian == 1) image.assign(b, b + std::min(span.width, left));
            break;
        default:
            break;
    }
    return offset + span.advance;
}

std::vector<std::vector<uint8_t>> decodeItems(const std::vector<ItemSpec>& items, const uint8_t* bytes,
                                              size_t size) {
    std::vector<std::vector<uint8_t>> images;
    images.reserve(items.size());
    decodeEachItem(items, bytes, size, [&](size_t, const std::vector<uint8_t>& image) { images.push_back(image); });
    return images;
}

std::vector<uint8_t> encodeItems(const std::vector<ItemSpec>& items,
                                 const std::vector<std::vector<uint8_t>>& images, size_t size) {
    std::vector<uint8_t> out(size, 0);
    size_t offset = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        const ItemSpec& item = items[i];
        const std::vector<uint8_t>& image = i < images.size() ? images[i] : std::vector<uint8_t>{};
        size_t max = static_cast<size_t>(std::clamp(item.count, 1, 254));
        Span span = spanOf(item, max);
        std::vector<uint8_t> bytes;
        if (isPlainValue(item.type)) {
            bytes.assign(span.width, 0);
            if (image.size() == span.width) {
                bytes = image;
                if (item.bitEndian == 1) std::reverse(bytes.begin(), bytes.end());
            }
        }
        switch (item.type) {
            case DATE_TIME:
                bytes.assign(8, 0);
                if (image.size() == 9) {
                    std::vector<uint8_t> plc = image;
                    if (item.bitEndian == 1) std::reverse(plc.begin(), plc.end());
                    bytes.assign(plc.begin(), plc.begin() + 8);
                }
                break;
            case STRING: {
                std::vector<uint8_t> chars(image.begin(), image.begin() + std::min(image.size(), max));
                if (item.bitEndian != 1) std::reverse(chars.begin(), chars.end());
                bytes.push_back(static_cast<uint8_t>(max));
                bytes.push_back(static_cast<uint8_t>(chars.size()));
                bytes.insert(bytes.end(), chars.begin(), chars.end());
                break;
            }
            case ARRAY:
                if (item.bitEndian == 1) {
                    bytes.assign(span.width, 0);
                    std::copy_n(image.begin(), std::min(image.size(), span.width), bytes.begin());
                }
                break;
            default:
                break;
        }
        for (size_t k = 0; k < bytes.size() && offset + k < size; ++k) out[offset + k] = bytes[k];
        offset += span.advance;
    }
    return out;
}

}  // namespace vexo::s7
