#pragma once
// The server's generic acceptance "CMD OK" / refusal "CMD ERR" of the message in flight.
#include <cstdint>
#include <string>
#include <vector>

#include "link/CommandWsBase.h"

namespace vexo {

class CommandWsCommand : public CommandWsBase {
public:
    // true for "CMD OK" (id 28), false for "CMD ERR" (id 29).
    explicit CommandWsCommand(bool accepted);
    std::vector<std::string> getArguments() override { return {}; }
    bool ParseData(const std::vector<std::string>&, std::size_t) override { return true; }
    bool isAccepted() const { return accepted_; }

private:
    bool accepted_;
};

}  // namespace vexo
