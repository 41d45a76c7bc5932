#pragma once
// The server's publishing-mode command.
#include <cstdint>
#include <string>
#include <vector>

#include "link/CommandWsBase.h"

namespace vexo {

class CommandWsSetMode : public CommandWsBase {
public:
    CommandWsSetMode();
    std::vector<std::string> getArguments() override;
    // "SETMODE;mode": stores the publishing mode at once; refuses (no id, nothing
    // changed) a text without the mode field.
    bool ParseData(const std::vector<std::string>& fields, std::size_t count) override;
    int getMode() const { return mode_; }

private:
    int mode_ = 0;
};

}  // namespace vexo
