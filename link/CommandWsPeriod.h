#pragma once
// Base of the messages of a period, an emergency or an idle time:
// "<WORD> open;SN;start;[end];" composed once, open 1 and the end empty while the
// period lasts. Received, the open flag is read from the first field.
#include <cstdint>
#include <string>
#include <vector>

#include "link/CommandWsBase.h"

namespace vexo {

class CommandWsPeriod : public CommandWsBase {
public:
    std::vector<std::string> getArguments() override;
    bool ParseData(const std::vector<std::string>& fields, std::size_t count) override;
    std::string getMessage() const { return message_; }
    int getOpenFlag() const { return open_; }

protected:
    // Times in ms since 1970 (UTC); end 0 while the period lasts.
    CommandWsPeriod(const char* word, std::int32_t commandId, std::uint64_t start, std::uint64_t end);

    std::string message_;

private:
    const char* word_;
    std::int32_t commandId_;
    int open_;
};

}  // namespace vexo
