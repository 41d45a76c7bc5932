#include "link/CommandWsGetConfig.h"

#include <algorithm>
#include <cctype>
#include <regex>

#include "core/PackedText.h"
#include "core/Settings.h"
#include "link/CommandWsFormat.h"

namespace vexo {

namespace {
bool isSecretKey(std::string type) {
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return type.find("PASSWORD") != std::string::npos || type.find("PASSPHRASE") != std::string::npos ||
           type == "MODEM_PIN";
}
}  // namespace

std::string CommandWsGetConfig::maskSecrets(const std::string& settingsXml) {
    // <config type="WIFIPASSWORD">secret</config> -> <config type="WIFIPASSWORD">****</config>;
    // empty values stay empty, everything else stays as it is in the file.
    static const std::regex entry(R"((<config\b[^>]*?\btype\s*=\s*["']([^"']*)["'][^>]*>)([^<]*)(</config\s*>))",
                                  std::regex::ECMAScript | std::regex::icase);
    std::string out;
    out.reserve(settingsXml.size());
    auto last = settingsXml.cbegin();
    for (std::sregex_iterator it(settingsXml.cbegin(), settingsXml.cend(), entry), end; it != end;
         ++it) {
        const auto& m = *it;
        out.append(last, m[0].first);
        out += m[1].str();
        out += (isSecretKey(m[2].str()) && m[3].length() > 0) ? std::string("****") : m[3].str();
        out += m[4].str();
        last = m[0].second;
    }
    out.append(last, settingsXml.cend());
    return out;
}

CommandWsGetConfig::CommandWsGetConfig() {
    message_ = "CONFIG " + commandws::serialNumber() + ";" +
               packString(maskSecrets(Settings::getInstance()->getSettingsXml()));
    setCommandId(CommandWsId::CONFIG);
}

std::vector<std::string> CommandWsGetConfig::getArguments() { return {"CONFIG"}; }

bool CommandWsGetConfig::ParseData(const std::vector<std::string>&, std::size_t) {
    setCommandId(CommandWsId::CONFIG);
    return true;
}

}  // namespace vexo
