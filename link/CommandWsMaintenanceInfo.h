#pragma once
// A maintenance counter's value.
#include <cstdint>
#include <string>
#include <vector>

#include "link/CommandWsBase.h"

namespace vexo {

class CommandWsMaintenanceInfo : public CommandWsBase {
public:
    // "MAN SN;now;id;value" with the value printed as "%f".
    CommandWsMaintenanceInfo(const std::string& id, double value);
    std::vector<std::string> getArguments() override;
    bool ParseData(const std::vector<std::string>& fields, std::size_t count) override;
    std::string getMessage() const { return message_; }

private:
    std::string message_;
};

}  // namespace vexo
