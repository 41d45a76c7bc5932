#pragma once
// The server's answer "EMERG OK" / "EMERG ERR" to a queued EMERG message.
#include "link/CommandWsAnswer.h"

namespace vexo {

class CommandWsEmergResp : public CommandWsAnswer {
public:
    // true for "EMERG OK", false for "EMERG ERR".
    explicit CommandWsEmergResp(bool ok);
};

}  // namespace vexo
