#include "link/CommandWsDBResp.h"

namespace vexo {

CommandWsDBResp::CommandWsDBResp(int code) : ok_(code == 0) {
    tokens_.push_back(ok_ ? "DB OK" : "DB ERR");
    switch (code) {
        case 1: tokens_.push_back("Datablock does not have write permission!"); break;
        case 2: tokens_.push_back("Datablock differs from the size received!"); break;
        case 3: tokens_.push_back("Trying to read/write on an undefined data!"); break;
        case 99: tokens_.push_back("Unknown error!"); break;
        default: break;
    }
    setCommandId(ok_ ? CommandWsId::DB_OK : CommandWsId::DB_ERR);
}

bool CommandWsDBResp::ParseData(const std::vector<std::string>&, std::size_t) { return true; }

}  // namespace vexo
