#pragma once
// The server's refusal "ERR AUTH;code".
#include <cstdint>
#include <string>
#include <vector>

#include "link/CommandWsBase.h"

namespace vexo {

class CommandWsAuthErr : public CommandWsBase {
public:
    explicit CommandWsAuthErr(std::int32_t code = 0);
    std::vector<std::string> getArguments() override;
    // Refuses (no command id) a text without the code field.
    bool ParseData(const std::vector<std::string>& fields, std::size_t count) override;
    std::string getMessage() const { return message_; }
    // 2 is a permanent refusal.
    std::int32_t getErrorCode() const { return code_; }

private:
    std::string message_;
    std::int32_t code_;
};

}  // namespace vexo
