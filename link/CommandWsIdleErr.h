#pragma once
// Server acknowledgement "IDLE ERR".
#include "link/CommandWsAnswer.h"

namespace vexo {

class CommandWsIdleErr : public CommandWsAck<CommandWsId::IDLE_ERR> {};

}  // namespace vexo
