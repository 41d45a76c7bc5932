#pragma once
// The server's answer "EMERG OK" / "EMERG ERR" to a queued EMERG message.
#include <cstdint>
#include <string>
#include <vector>

#include "link/CommandWsBase.h"

namespace vexo {

class CommandWsEmergResp : public CommandWsBase {
public:
    // true for "EMERG OK", false for "EMERG ERR".
    explicit CommandWsEmergResp(bool ok);
    std::vector<std::string> getArguments() override { return tokens_; }
    bool ParseData(const std::vector<std::string>& fields, std::size_t count) override;
    bool isOk() const { return ok_; }

private:
    bool ok_;
    std::vector<std::string> tokens_;
};

}  // namespace vexo
