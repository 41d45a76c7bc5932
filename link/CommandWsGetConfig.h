#pragma once
// The server's request for the settings file, and the gateway's answer.
#include <cstdint>
#include <string>
#include <vector>

#include "link/CommandWsBase.h"

namespace vexo {

class CommandWsGetConfig : public CommandWsBase {
public:
    // "CONFIG SN;P(settings text from <?xml)", password values masked.
    CommandWsGetConfig();
    std::vector<std::string> getArguments() override;
    bool ParseData(const std::vector<std::string>& fields, std::size_t count) override;
    std::string getMessage() const { return message_; }

    // The settings text with the value of every config entry whose type names a
    // password (or the SIM PIN) replaced by "****"; the rest stays byte for byte.
    static std::string maskSecrets(const std::string& settingsXml);

private:
    std::string message_;
};

}  // namespace vexo
