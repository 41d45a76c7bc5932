#pragma once
// The production message "PROD SN;start;end;piece;0;count;side".
#include <cstdint>
#include <string>
#include <vector>

#include "link/CommandWsBase.h"

namespace vexo {

class CommandWsProd : public CommandWsBase {
public:
    CommandWsProd();
    // Times in milliseconds since 1970 (UTC). The text stays empty when start or
    // end is 0; a count below 1 is sent as 1.
    CommandWsProd(std::int64_t start, std::int64_t end, std::uint8_t piece, std::int64_t count,
                  std::uint8_t side);
    std::vector<std::string> getArguments() override { return tokens_; }
    bool ParseData(const std::vector<std::string>& fields, std::size_t count) override;
    std::string getMessage() const { return message_; }

private:
    std::string message_;
    std::vector<std::string> tokens_;
};

}  // namespace vexo
