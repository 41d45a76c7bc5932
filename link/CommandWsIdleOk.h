#pragma once
// Server acknowledgement "IDLE OK".
#include "link/CommandWsAnswer.h"

namespace vexo {

class CommandWsIdleOk : public CommandWsAck<CommandWsId::IDLE_OK> {};

}  // namespace vexo
