#pragma once
// A free debug text for the server.
#include <cstdint>
#include <string>
#include <vector>

#include "link/CommandWsBase.h"

namespace vexo {

class CommandWsDebug : public CommandWsBase {
public:
    // "DEBUG SN;code;now;P(text)".
    CommandWsDebug(const std::string& code, const std::string& text);
    std::vector<std::string> getArguments() override;
    bool ParseData(const std::vector<std::string>& fields, std::size_t count) override;
    std::string getMessage() const { return message_; }

private:
    std::string message_;
};

}  // namespace vexo
