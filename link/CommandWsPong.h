#pragma once
// The gateway's answer to PING.
#include <cstdint>
#include <string>
#include <vector>

#include "link/CommandWsBase.h"

namespace vexo {

class CommandWsPong : public CommandWsBase {
public:
    // Composes "PONG <now>" (no ";").
    CommandWsPong();
    std::vector<std::string> getArguments() override;
    bool ParseData(const std::vector<std::string>& fields, std::size_t count) override;
    std::string getMessage() const { return message_; }

private:
    std::string message_;
};

}  // namespace vexo
