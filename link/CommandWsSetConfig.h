#pragma once
// A new configuration from the server.
#include <cstdint>
#include <string>
#include <vector>

#include "link/CommandWsBase.h"

namespace vexo {

class CommandWsSetConfig : public CommandWsBase {
public:
    CommandWsSetConfig();
    std::vector<std::string> getArguments() override;
    // "CONFIG_S;x;base64(zlib(xml))". A missing field or a payload that does not
    // decode and inflate (at most 16 MiB) is refused: false, isValid() false; the
    // command keeps id 25 so that the link answers "CONFIG_S ERR".
    bool ParseData(const std::vector<std::string>& fields, std::size_t count) override;
    std::string getConfig() const { return config_; }
    bool isValid() const { return valid_; }

private:
    std::string config_;
    bool valid_ = false;
};

}  // namespace vexo
