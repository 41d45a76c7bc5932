#pragma once
// "EMERG open;SN;start;[end];"
#include <cstdint>
#include <string>
#include <vector>

#include "link/CommandWsBase.h"

namespace vexo {

class CommandWsEmerg : public CommandWsBase {
public:
    // Times in ms since 1970 (UTC); end 0 while the emergency lasts.
    CommandWsEmerg(std::uint64_t start, std::uint64_t end);
    std::vector<std::string> getArguments() override;
    bool ParseData(const std::vector<std::string>& fields, std::size_t count) override;
    std::string getMessage() const { return message_; }
    int getOpenFlag() const { return open_; }

private:
    std::string message_;
    int open_ = 0;
};

}  // namespace vexo
