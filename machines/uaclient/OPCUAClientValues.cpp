/*
 * Converts between OPC UA variants and item images in both directions. Both directions look the
 * item type up in typeFor first and stop if it has no entry. Reading is strict: a scalar of
 * another type is refused rather than converted, which is what makes the casts on the variant's
 * data valid. Writing is lenient: a number image of an unsuitable length becomes 0 and is still
 * sent. No state is kept between calls.
 */
#include "machines/uaclient/OPCUAClientValues.h"

#include <cstring>

#include "data/Data.h"

namespace vexo::uaclient {

namespace {

// The value's bit pattern goes through a 64-bit integer, so a Double is split into bytes without
// being converted to a whole number. An Int16 of -2 appends FE FF. T may be at most eight bytes
// wide.
template <typename T>
void appendLittleEndian(std::vector<uint8_t>& image, T v) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof v);
    for (size_t i = 0; i < sizeof v; ++i) image.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

// The library makes its own copy of v, so the variant stays valid after this returns. T must be
// the C type that `type` describes, because the copy goes by the size given there. False means the
// copy failed.
template <typename T>
bool setScalar(UA_Variant& out, T v, const UA_DataType* type) {
    return UA_Variant_setScalarCopy(&out, &v, type) == UA_STATUSCODE_GOOD;
}

}  // namespace

const UA_DataType* typeFor(int itemType) {
    switch (itemType) {
        case BOOL: return &UA_TYPES[UA_TYPES_BOOLEAN];
        case BYTE: return &UA_TYPES[UA_TYPES_BYTE];
        case WORD:
        case UINT: return &UA_TYPES[UA_TYPES_UINT16];
        case DWORD:
        case UINT32: return &UA_TYPES[UA_TYPES_UINT32];
        case INT: return &UA_TYPES[UA_TYPES_INT16];
        case INT32: return &UA_TYPES[UA_TYPES_INT32];
        case STRING: return &UA_TYPES[UA_TYPES_STRING];
        case DOUBLE: return &UA_TYPES[UA_TYPES_DOUBLE];
        case DATE_TIME_UTC: return &UA_TYPES[UA_TYPES_DATETIME];
        default: return nullptr;
    }
}

// The image is cleared first, so each result other than Stored leaves it empty.
Conversion imageFromVariant(int itemType, const UA_Variant& value, std::vector<uint8_t>& image) {
    image.clear();
    const UA_DataType* type = typeFor(itemType);
    if (!type) return Conversion::NoMapping;
    if (UA_Variant_isEmpty(&value)) return Conversion::NoValue;
    // An Int32 sent for an INT item is refused even if its value would fit, and so is an array of
    // the right element type.
    if (!UA_Variant_hasScalarType(&value, type)) return Conversion::WrongType;
    const void* p = value.data;
    switch (itemType) {
        case BOOL: image.push_back(*static_cast<const UA_Boolean*>(p) ? 1 : 0); break;
        case BYTE: image.push_back(*static_cast<const UA_Byte*>(p)); break;
        case WORD:
        case UINT: appendLittleEndian(image, *static_cast<const UA_UInt16*>(p)); break;
        case DWORD:
        case UINT32: appendLittleEndian(image, *static_cast<const UA_UInt32*>(p)); break;
        case INT: appendLittleEndian(image, *static_cast<const UA_Int16*>(p)); break;
        case INT32: appendLittleEndian(image, *static_cast<const UA_Int32*>(p)); break;
        case DOUBLE: appendLittleEndian(image, *static_cast<const UA_Double*>(p)); break;
        case DATE_TIME_UTC: appendLittleEndian(image, *static_cast<const UA_DateTime*>(p)); break;
        case STRING: {
            const auto* s = static_cast<const UA_String*>(p);
            // A string of length 0 gives an empty image and still counts as Stored.
            if (s->length > 0 && s->data) image.assign(s->data, s->data + s->length);
            break;
        }
    }
    return Conversion::Stored;
}

// `out` is initialised before anything can fail, so the caller can clear it whatever is returned.
// Its earlier content is overwritten, not released. False can also mean that the library's copy
// failed.
bool variantFromImage(int itemType, const std::vector<uint8_t>& raw, UA_Variant& out) {
    UA_Variant_init(&out);
    const UA_DataType* type = typeFor(itemType);
    if (!type) return false;
    // Bytes 34 12 give 0x34 | 0x12 << 8 = 0x1234.
    auto le = [&raw](size_t n) {
        uint64_t v = 0;
        for (size_t i = 0; i < n && i < raw.size(); ++i) v |= static_cast<uint64_t>(raw[i]) << (8 * i);
        return v;
    };
    const size_t n = raw.size();
    switch (itemType) {
        // Bit 0 alone decides: an image byte of 2 is written as false.
        case BOOL: return setScalar<UA_Boolean>(out, n > 0 && (raw[0] & 1u), type);
        case BYTE: return setScalar<UA_Byte>(out, n == 1 ? raw[0] : 0, type);
        case WORD:
        // Unsigned types need the exact length, while INT, INT32 and DOUBLE accept a longer image
        // and use its low bytes. The image 05 00 01 00 is 0 as a WORD but 5 as an INT.
        case UINT: return setScalar<UA_UInt16>(out, n == 2 ? static_cast<UA_UInt16>(le(2)) : 0, type);
        case DWORD:
        case UINT32: return setScalar<UA_UInt32>(out, n == 4 ? static_cast<UA_UInt32>(le(4)) : 0, type);
        case INT: return setScalar<UA_Int16>(out, n >= 2 ? static_cast<UA_Int16>(le(2)) : 0, type);
        case INT32: return setScalar<UA_Int32>(out, n >= 4 ? static_cast<UA_Int32>(le(4)) : 0, type);
        case DATE_TIME_UTC: return setScalar<UA_DateTime>(out, n == 8 ? static_cast<UA_DateTime>(le(8)) : 0, type);
        case DOUBLE: {
            uint64_t bits = n >= 8 ? le(8) : 0;
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return setScalar<UA_Double>(out, d, type);
        }
        case STRING: {
            // This string only borrows the image's bytes for the duration of the copy, so it must
            // not be cleared.
            UA_String s;
            s.length = raw.size();
            s.data = const_cast<UA_Byte*>(raw.data());
            return UA_Variant_setScalarCopy(&out, &s, type) == UA_STATUSCODE_GOOD;
        }
        default: return false;
    }
}

bool variantFromItem(const Data& item, UA_Variant& out) { return variantFromImage(item.getType(), item.getRaw(), out); }

}  // namespace vexo::uaclient
