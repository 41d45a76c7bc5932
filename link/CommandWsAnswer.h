#pragma once
// Base of the server's answers "<WORD> OK" / "<WORD> ERR" to a message the gateway
// sent (DB, EMERG, PROD): whether the server took it, the texts the answer stands for,
// and no fields to read (whatever follows the word is accepted and not looked at).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "link/CommandWsBase.h"

namespace vexo {

class CommandWsAnswer : public CommandWsBase {
public:
    std::vector<std::string> getArguments() override { return tokens_; }
    bool ParseData(const std::vector<std::string>&, std::size_t) override { return true; }
    bool isOk() const { return ok_; }

protected:
    CommandWsAnswer(bool ok, std::vector<std::string> tokens, std::int32_t commandId)
        : ok_(ok), tokens_(std::move(tokens)) {
        setCommandId(commandId);
    }

private:
    bool ok_;
    std::vector<std::string> tokens_;
};

}  // namespace vexo
