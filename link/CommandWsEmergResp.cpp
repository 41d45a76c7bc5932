/*
 * Turns one flag into matching answer words and command id for CommandWsAnswer.
 */
#include "link/CommandWsEmergResp.h"

namespace vexo {

CommandWsEmergResp::CommandWsEmergResp(bool ok)
    : CommandWsAnswer(ok, {"EMERG ", ok ? "OK;" : "ERR;"}, ok ? CommandWsId::EMERG_OK : CommandWsId::EMERG_ERR) {}

}  // namespace vexo
