#include "link/CommandWsEmergResp.h"

namespace vexo {

CommandWsEmergResp::CommandWsEmergResp(bool ok)
    : ok_(ok), tokens_{"EMERG ", ok ? "OK;" : "ERR;"} {
    setCommandId(ok ? CommandWsId::EMERG_OK : CommandWsId::EMERG_ERR);
}

bool CommandWsEmergResp::ParseData(const std::vector<std::string>&, std::size_t) {
    setCommandId(ok_ ? CommandWsId::EMERG_OK : CommandWsId::EMERG_ERR);
    return true;
}

}  // namespace vexo
