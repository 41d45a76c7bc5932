/*
 * Declares a message whose text is fixed by its constructor and read through getMessage(). The
 * counter id must therefore be known on creation, as no method here changes it later.
 */
#pragma once
// Confirmation of a maintenance counter's reset.
#include <cstdint>
#include <string>
#include <vector>

#include "link/CommandWsBase.h"

namespace vexo {

class CommandWsMaintenanceSetDataOK : public CommandWsBase {
public:
    // "SDMANOK SN;now;id".
    explicit CommandWsMaintenanceSetDataOK(const std::string& id);
    std::vector<std::string> getArguments() override;
    bool ParseData(const std::vector<std::string>& fields, std::size_t count) override;
    std::string getMessage() const { return message_; }

private:
    std::string message_;
};

}  // namespace vexo
