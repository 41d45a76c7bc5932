#pragma once
// The server's announcement of a new software version.
#include <cstdint>
#include <string>
#include <vector>

#include "link/CommandWsBase.h"

namespace vexo {

class CommandWsNewVersion : public CommandWsBase {
public:
    CommandWsNewVersion();
    std::vector<std::string> getArguments() override;
    // "NEW_VERSION;serial;version"; refuses (no id) fewer than two fields.
    bool ParseData(const std::vector<std::string>& fields, std::size_t count) override;
    std::string getSerial() const { return serial_; }
    std::string getVersion() const { return version_; }

private:
    std::string serial_;
    std::string version_;
};

}  // namespace vexo
