#pragma once
// Bases of the server's answers "<WORD> OK" / "<WORD> ERR" to a message the gateway
// sent. Neither reads fields: whatever follows the word is accepted and not looked at.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "link/CommandWsBase.h"

namespace vexo {

// An answer that keeps whether the server took the message and the texts the answer
// stands for (DB, EMERG, PROD).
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

// A field-less acknowledgement with nothing but its command id (IDLE, START): no word
// table, no text.
template <std::int32_t Id>
class CommandWsAck : public CommandWsBase {
public:
    CommandWsAck() { setCommandId(Id); }
    std::vector<std::string> getArguments() override { return {}; }
    bool ParseData(const std::vector<std::string>&, std::size_t) override { return true; }
};

}  // namespace vexo
