// Values a remote OPC UA server may send for an item, in the binary encoding of a
// Variant, turned into item images for every item type; and item images turned into
// values to write. A value is taken only as a scalar of the item's own type, and the
// image then has that type's size.
#include <open62541/types.h>

#include <vector>

#include "data/Data.h"
#include "fuzz/support/FuzzSupport.h"
#include "machines/uaclient/OPCUAClientValues.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vexo;
    vexo::fuzz::quietLog();
    UA_ByteString encoded{size, const_cast<UA_Byte*>(data)};
    UA_Variant value;
    UA_Variant_init(&value);
    if (UA_decodeBinary(&encoded, &value, &UA_TYPES[UA_TYPES_VARIANT], nullptr) == UA_STATUSCODE_GOOD) {
        for (int type = BOOL; type <= DATE_TIME_UTC; ++type) {
            std::vector<std::uint8_t> image;
            const auto result = uaclient::imageFromVariant(type, value, image);
            const UA_DataType* ua = uaclient::typeFor(type);
            if (result == uaclient::Conversion::Stored) {
                FUZZ_CHECK(ua && UA_Variant_hasScalarType(&value, ua));
                if (type != STRING) FUZZ_CHECK(image.size() == (type == BOOL ? 1u : ua->memSize));
            } else {
                FUZZ_CHECK(image.empty());
            }
        }
    }
    UA_Variant_clear(&value);

    const std::vector<std::uint8_t> raw(data, data + std::min<std::size_t>(size, 64));
    for (int type = BOOL; type <= DATE_TIME_UTC; ++type) {
        UA_Variant out;
        if (uaclient::variantFromImage(type, raw, out)) FUZZ_CHECK(UA_Variant_hasScalarType(&out, uaclient::typeFor(type)));
        UA_Variant_clear(&out);
    }
    return 0;
}
