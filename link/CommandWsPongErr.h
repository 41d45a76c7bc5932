#pragma once
// The server's refusal of a PONG ("ERR PONG", id 10).
#include <cstdint>
#include <string>
#include <vector>

#include "link/CommandWsBase.h"

namespace vexo {

class CommandWsPongErr : public CommandWsBase {
public:
    CommandWsPongErr();
    std::vector<std::string> getArguments() override;
    bool ParseData(const std::vector<std::string>& fields, std::size_t count) override;
    std::string getMessage() const { return message_; }

private:
    std::string message_;
};

}  // namespace vexo
