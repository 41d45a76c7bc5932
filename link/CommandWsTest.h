#pragma once
// The server's "TEST" word; the link does not act on it.
#include <cstdint>
#include <string>
#include <vector>

#include "link/CommandWsBase.h"

namespace vexo {

class CommandWsTest : public CommandWsBase {
public:
    CommandWsTest();
    std::vector<std::string> getArguments() override { return list_; }
    bool ParseData(const std::vector<std::string>& fields, std::size_t count) override;

private:
    std::string message_;
    std::vector<std::string> list_;
};

}  // namespace vexo
