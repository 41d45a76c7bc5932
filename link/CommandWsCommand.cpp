/*
 * Fixes the command id at construction from the accepted flag; parsing leaves it unchanged.
 */
#include "link/CommandWsCommand.h"

namespace vexo {

CommandWsCommand::CommandWsCommand(bool accepted) : accepted_(accepted) {
    setCommandId(accepted ? CommandWsId::CMD_OK : CommandWsId::CMD_ERR);
}

}  // namespace vexo
