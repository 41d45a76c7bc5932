#pragma once
// Server acknowledgement "START OK".
#include "link/CommandWsAnswer.h"

namespace vexo {

class CommandWsStartOk : public CommandWsAck<CommandWsId::START_OK> {};

}  // namespace vexo
