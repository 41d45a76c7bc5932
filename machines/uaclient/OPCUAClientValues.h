#pragma once
// How the OPC UA client device turns the values of a remote server's variables into
// item images and item values into values to write, by item type:
//   BOOL Boolean, BYTE Byte, WORD and UINT UInt16, DWORD and UINT32 UInt32, INT Int16,
//   INT32 Int32, STRING String, DOUBLE Double, DATE_TIME_UTC DateTime;
// the other item types have no OPC UA form. Images are least significant byte first.
// A value is taken only when it is a scalar of exactly the item's OPC UA type, so no
// conversion ever reads more bytes than the value has.
#include <open62541/types.h>

#include <cstdint>
#include <vector>

namespace vexo {

class Data;

namespace uaclient {

// The OPC UA type of an item type; nullptr for an item type without one.
const UA_DataType* typeFor(int itemType);

enum class Conversion {
    Stored,     // the image holds the value
    NoValue,    // the variant is empty
    WrongType,  // not a scalar of the item's type: refused, the item keeps its value
    NoMapping,  // the item type has no OPC UA form (the image is empty)
};

Conversion imageFromVariant(int itemType, const UA_Variant& value, std::vector<uint8_t>& image);

// Fills `out` (which the caller clears with UA_Variant_clear) with the value of an
// item image, read as the item's typed readers read it (an image of the wrong size is
// 0; a STRING is its bytes); false for an item type without an OPC UA form.
bool variantFromImage(int itemType, const std::vector<uint8_t>& raw, UA_Variant& out);
// The same with the item's current image.
bool variantFromItem(const Data& item, UA_Variant& out);

}  // namespace uaclient
}  // namespace vexo
