#pragma once
// The server's answer "DB OK" / "DB ERR" to a DB or HIS message.
#include <cstdint>
#include <string>
#include <vector>

#include "link/CommandWsBase.h"

namespace vexo {

class CommandWsDBResp : public CommandWsBase {
public:
    // 0 for "DB OK" (id 15), any other code for "DB ERR" (id 16).
    explicit CommandWsDBResp(int code);
    std::vector<std::string> getArguments() override { return tokens_; }
    bool ParseData(const std::vector<std::string>& fields, std::size_t count) override;
    bool isOk() const { return ok_; }

private:
    bool ok_;
    std::vector<std::string> tokens_;
};

}  // namespace vexo
