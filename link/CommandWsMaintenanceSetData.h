#pragma once
// The server's reset of a maintenance counter.
#include <cstdint>
#include <string>
#include <vector>

#include "link/CommandWsBase.h"

namespace vexo {

class CommandWsMaintenanceSetData : public CommandWsBase {
public:
    CommandWsMaintenanceSetData();
    std::vector<std::string> getArguments() override;
    // "SDMAN;SN;counter;1|0": resets the counter for 1. A foreign serial number,
    // an unknown counter or missing fields refuse it (no id, nothing changed).
    bool ParseData(const std::vector<std::string>& fields, std::size_t count) override;

private:
};

}  // namespace vexo
