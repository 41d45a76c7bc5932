#pragma once
// The server's answer "PROD OK" / "PROD ERR" to a queued PROD message.
#include "link/CommandWsAnswer.h"

namespace vexo {

class CommandWsProdResp : public CommandWsAnswer {
public:
    // true for "PROD OK", false for "PROD ERR".
    explicit CommandWsProdResp(bool ok);
};

}  // namespace vexo
