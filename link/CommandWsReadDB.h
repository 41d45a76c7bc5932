#pragma once
// The data-block upload message "DB SN;block;v;...;time" (or "HIS ...").
#include <cstdint>
#include <string>
#include <vector>
#include <memory>

#include "link/CommandWsBase.h"

namespace vexo {

class DataBlock;

class CommandWsReadDB : public CommandWsBase {
public:
    // The block must not be empty. Id 39 ("HIS") for a history block, else 14 ("DB").
    explicit CommandWsReadDB(std::shared_ptr<DataBlock> block);
    std::vector<std::string> getArguments() override { return {}; }
    bool ParseData(const std::vector<std::string>& fields, std::size_t count) override;
    // Composes the text afresh from the block's current values and returns it.
    std::string buildMessage();
    std::string getMessage() const { return message_; }

private:
    std::shared_ptr<DataBlock> block_;
    std::string message_;
};

}  // namespace vexo
