#pragma once
// The server's answer "DB OK" / "DB ERR" to a DB or HIS message.
#include "link/CommandWsAnswer.h"

namespace vexo {

class CommandWsDBResp : public CommandWsAnswer {
public:
    // 0 for "DB OK" (id 15), any other code for "DB ERR" (id 16).
    explicit CommandWsDBResp(int code);
};

}  // namespace vexo
