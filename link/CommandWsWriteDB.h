#pragma once
// The server's request to write one item, or one bit of it, of a data block.
#include <cstdint>
#include <string>
#include <vector>

#include "link/CommandWsBase.h"

namespace vexo {

class CommandWsWriteDB : public CommandWsBase {
public:
    CommandWsWriteDB();
    std::vector<std::string> getArguments() override { return {}; }
    // "DB WRITE;SN;block;index;type;value" or "DB WRITE;SN;block;index;1;bit;value".
    // A refused request (foreign serial number, too few fields, an index, type or
    // bit that is not a number, a value that is not a number) keeps no command id.
    // The index and the bit are kept whole: an index of 256 names no item instead
    // of item 0.
    bool ParseData(const std::vector<std::string>& fields, std::size_t count) override;

    std::string getDataBlockId() const { return dataBlockId_; }
    std::int32_t getItemIndex() const { return itemIndex_; }
    std::int32_t getWriteType() const { return writeType_; }
    std::int32_t getBitNumber() const { return bitNumber_; }
    double getValue() const { return value_; }
    bool getBitValue() const { return value_ != 0.0; }

    // Checks the accepted request against the data memory (the block exists and is
    // writable "W", the index names an item of the block, the bit fits the item)
    // and, when it passes, sets the item (or its bit) and has the block's device
    // write the block. A refused request writes nothing; the refusal is logged and
    // the result is false.
    bool apply() const;
    // The same checks alone; the reason of a refusal goes to *reason.
    bool check(std::string* reason = nullptr) const;

private:
    std::string dataBlockId_;
    std::int32_t itemIndex_ = 0;
    std::int32_t writeType_ = 0;
    std::int32_t bitNumber_ = 0;
    double value_ = 0.0;
};

}  // namespace vexo
