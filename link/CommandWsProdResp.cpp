/*
 * Turns one flag into matching answer words and command id for CommandWsAnswer.
 */
#include "link/CommandWsProdResp.h"

namespace vexo {

CommandWsProdResp::CommandWsProdResp(bool ok)
    : CommandWsAnswer(ok, {"PROD ", ok ? "OK;" : "ERR;"}, ok ? CommandWsId::PROD_OK : CommandWsId::PROD_ERR) {}

}  // namespace vexo
