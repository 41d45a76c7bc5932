#include "link/CommandWsGetConfig.h"

#include <algorithm>
#include <cctype>
#include <regex>

#include "core/PackedText.h"
#include "app/Settings.h"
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
    // <config type="WIFIPASSWORD">secret</config> -> <config type="WIFIPASSWORD">****</config>.
    // The whole content up to the closing tag is replaced, so a value written as
    // CDATA or behind a comment (the settings reader takes either as the value)
    // is masked too. Empty values stay empty; everything else stays as it is in
    // the file.
    static const std::regex openTag(R"(<config\b[^>]*?\btype\s*=\s*["']([^"']*)["'][^>]*>)",
                                    std::regex::ECMAScript | std::regex::icase);
    std::string out;
    out.reserve(settingsXml.size());
    std::size_t copied = 0;
    for (std::sregex_iterator it(settingsXml.cbegin(), settingsXml.cend(), openTag), end; it != end;
         ++it) {
        const auto& m = *it;
        const std::size_t tagEnd = static_cast<std::size_t>(m.position(0) + m.length(0));
        if (tagEnd <= copied) continue;                          // inside a masked value
        if (settingsXml[tagEnd - 2] == '/') continue;            // <config type="..."/>: no value
        if (!isSecretKey(m[1].str())) continue;
        const std::size_t close = settingsXml.find("</config", tagEnd);
        if (close == std::string::npos) continue;
        if (settingsXml.find("<config", tagEnd) < close) continue;  // not a plain value
        out.append(settingsXml, copied, tagEnd - copied);
        if (close > tagEnd) out += "****";
        copied = close;
    }
    out.append(settingsXml, copied, std::string::npos);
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
