#pragma once
// The server's answer "PROD OK" / "PROD ERR" to a queued PROD message.
#include <cstdint>
#include <string>
#include <vector>

#include "link/CommandWsBase.h"

namespace vexo {

class CommandWsProdResp : public CommandWsBase {
public:
    // true for "PROD OK", false for "PROD ERR".
    explicit CommandWsProdResp(bool ok);
    std::vector<std::string> getArguments() override { return tokens_; }
    bool ParseData(const std::vector<std::string>& fields, std::size_t count) override;
    bool isOk() const { return ok_; }

private:
    bool ok_;
    std::vector<std::string> tokens_;
};

}  // namespace vexo
