/*
 * Accepts any field list unread, marks the command as TEST and reports success.
 */
#include "link/CommandWsTest.h"

namespace vexo {

CommandWsTest::CommandWsTest() = default;

bool CommandWsTest::ParseData(const std::vector<std::string>&, std::size_t) {
    setCommandId(CommandWsId::TEST);
    return true;
}

}  // namespace vexo
