#include "link/CommandWsProdResp.h"

namespace vexo {

CommandWsProdResp::CommandWsProdResp(bool ok) : ok_(ok), tokens_{"PROD ", ok ? "OK;" : "ERR;"} {
    setCommandId(ok ? CommandWsId::PROD_OK : CommandWsId::PROD_ERR);
}

bool CommandWsProdResp::ParseData(const std::vector<std::string>&, std::size_t) { return true; }

}  // namespace vexo
