#pragma once
// Server acknowledgement "START ERR".
#include "link/CommandWsAnswer.h"

namespace vexo {

class CommandWsStartErr : public CommandWsAck<CommandWsId::START_ERR> {};

}  // namespace vexo
