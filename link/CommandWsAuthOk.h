#pragma once
// The server's acceptance "AUTH <serial>;seconds".
#include <cstdint>
#include <string>
#include <vector>

#include "link/CommandWsBase.h"

namespace vexo {

class CommandWsAuthOk : public CommandWsBase {
public:
    explicit CommandWsAuthOk(std::int32_t value = 0);
    std::vector<std::string> getArguments() override;
    // Refuses (no command id) a text without the seconds field.
    bool ParseData(const std::vector<std::string>& fields, std::size_t count) override;
    std::string getMessage() const { return message_; }
    // The state timeout in seconds that the server sends with its acceptance.
    std::int32_t getValue() const { return value_; }

private:
    std::string message_;
    std::int32_t value_;
};

}  // namespace vexo
