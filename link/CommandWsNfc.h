#pragma once
// "NFC;text" received from the server; the link does not act on it.
#include <cstdint>
#include <string>
#include <vector>

#include "link/CommandWsBase.h"

namespace vexo {

class CommandWsNfc : public CommandWsBase {
public:
    CommandWsNfc();
    std::vector<std::string> getArguments() override;
    // Keeps field 0 as the text; refuses a text without fields.
    bool ParseData(const std::vector<std::string>& fields, std::size_t count) override;
    std::string getText() const { return text_; }

private:
    std::string text_;
};

}  // namespace vexo
