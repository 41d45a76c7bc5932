#include "link/CommandWsDBResp.h"

namespace vexo {

namespace {

// "DB OK", or "DB ERR" and the text of the code when it has one.
std::vector<std::string> answerTexts(int code) {
    std::vector<std::string> tokens{code == 0 ? "DB OK" : "DB ERR"};
    switch (code) {
        case 1: tokens.push_back("Datablock does not have write permission!"); break;
        case 2: tokens.push_back("Datablock differs from the size received!"); break;
        case 3: tokens.push_back("Trying to read/write on an undefined data!"); break;
        case 99: tokens.push_back("Unknown error!"); break;
        default: break;
    }
    return tokens;
}

}  // namespace

CommandWsDBResp::CommandWsDBResp(int code)
    : CommandWsAnswer(code == 0, answerTexts(code), code == 0 ? CommandWsId::DB_OK : CommandWsId::DB_ERR) {}

}  // namespace vexo
