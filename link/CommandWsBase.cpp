/*
 * Turns a received text into a command object and supplies the clock for composed texts.
 * ParseCommand splits the text, looks its word up in the table, has create build the matching
 * class, then lets that object read the remaining fields. The clock function is shared by the
 * whole process and guarded by a mutex.
 */
#include "link/CommandWsBase.h"

#include <mutex>

#include "core/DateTime.h"
#include "core/Log.h"
#include "core/StringUtils.h"
#include "link/CommandWsAuth.h"
#include "link/CommandWsAuthErr.h"
#include "link/CommandWsAuthOk.h"
#include "link/CommandWsCommand.h"
#include "link/CommandWsDBResp.h"
#include "link/CommandWsDevStat.h"
#include "link/CommandWsEmergResp.h"
#include "link/CommandWsFormat.h"
#include "link/CommandWsGetConfig.h"
#include "link/CommandWsIdleErr.h"
#include "link/CommandWsIdleOk.h"
#include "link/CommandWsMaintenanceSetData.h"
#include "link/CommandWsNetStat.h"
#include "link/CommandWsNewVersion.h"
#include "link/CommandWsNfc.h"
#include "link/CommandWsPing.h"
#include "link/CommandWsPong.h"
#include "link/CommandWsPongErr.h"
#include "link/CommandWsProd.h"
#include "link/CommandWsProdResp.h"
#include "link/CommandWsSetConfig.h"
#include "link/CommandWsSetMode.h"
#include "link/CommandWsStartErr.h"
#include "link/CommandWsStartOk.h"
#include "link/CommandWsTable.h"
#include "link/CommandWsTest.h"
#include "link/CommandWsVPNStat.h"
#include "link/CommandWsWriteDB.h"

namespace vexo {

namespace {
std::mutex clockMutex;
// Empty until a clock is set, which makes commandWsNowMillis use the system clock; read and write
// it only under clockMutex.
CommandWsClock clockFunction;

// The number at the start of the field after the word, or 0 when there is none
// (the command's ParseData then refuses the missing field).
std::int32_t numberAfterWord(const std::vector<std::string>& pieces) {
    // pieces[0] is the word itself, so a field exists only from two pieces on: "ERR AUTH;2" gives
    // 2, while "ERR AUTH" alone gives 0.
    if (pieces.size() < 2) return 0;
    return static_cast<std::int32_t>(commandws::leadingInteger(pieces[1]));
}

// Selects by position in the word table, not by command id, and the two differ for some words:
// position 9 builds the PROD OK answer, whose id is 8. Changing the table order means changing
// these cases too. The acceptance and refusal of AUTH get their number here because their
// ParseData does not store it.
std::shared_ptr<CommandWsBase> create(int position, const std::vector<std::string>& pieces) {
    switch (position) {
        case 0: return std::make_shared<CommandWsNfc>();
        case 1: return std::make_shared<CommandWsProd>();
        case 3: return std::make_shared<CommandWsAuth>();
        case 4: return std::make_shared<CommandWsAuthOk>(numberAfterWord(pieces));
        case 5: return std::make_shared<CommandWsAuthErr>(numberAfterWord(pieces));
        case 6: return std::make_shared<CommandWsPing>();
        case 7: return std::make_shared<CommandWsPong>();
        case 8: return std::make_shared<CommandWsPongErr>();
        case 9: return std::make_shared<CommandWsProdResp>(true);
        case 10: return std::make_shared<CommandWsProdResp>(false);
        case 11: return std::make_shared<CommandWsEmergResp>(true);
        case 12: return std::make_shared<CommandWsEmergResp>(false);
        case 13: return std::make_shared<CommandWsWriteDB>();
        case 15: return std::make_shared<CommandWsDBResp>(0);
        // The received answer's fields are not read, so a refusal gets the general code 99, which
        // stands for "Unknown error!".
        case 16: return std::make_shared<CommandWsDBResp>(99);
        case 17: return std::make_shared<CommandWsTest>();
        case 19: return std::make_shared<CommandWsIdleOk>();
        case 20: return std::make_shared<CommandWsIdleErr>();
        case 22: return std::make_shared<CommandWsStartOk>();
        case 23: return std::make_shared<CommandWsStartErr>();
        case 24: return std::make_shared<CommandWsGetConfig>();
        case 25: return std::make_shared<CommandWsSetConfig>();
        case 27: return std::make_shared<CommandWsDevStat>();
        case 28: return std::make_shared<CommandWsCommand>(true);
        case 29: return std::make_shared<CommandWsCommand>(false);
        case 31: return std::make_shared<CommandWsNewVersion>();
        case 32: return std::make_shared<CommandWsNetStat>();
        case 33: return std::make_shared<CommandWsSetMode>();
        case 35: return std::make_shared<CommandWsVPNStat>();
        case 37: return std::make_shared<CommandWsMaintenanceSetData>();
        default: return nullptr;  // words the gateway only sends
    }
}
}  // namespace

void setCommandWsClock(CommandWsClock clock) {
    std::lock_guard<std::mutex> lock(clockMutex);
    clockFunction = std::move(clock);
}

std::int64_t commandWsNowMillis() {
    {
        std::lock_guard<std::mutex> lock(clockMutex);
        // The injected function runs while the lock is held, so it must not call setCommandWsClock
        // or commandWsNowMillis itself: the mutex is not recursive and the thread would block on
        // it.
        if (clockFunction) return clockFunction();
    }
    return nowMillis();
}

std::shared_ptr<CommandWsBase> ParseCommand(const std::string& text) {
    const std::vector<std::string> pieces = split(text, ";");
    // pieces[0] and pieces.begin() + 1 below both need at least one piece.
    if (pieces.empty()) return nullptr;
    const std::string word = trim(pieces[0]);
    const CommandWsTable table;
    const int position = table.find(word);
    // EMERG is a known word but has no object for the receiving side, so it leaves here with its
    // own log line instead of being reported as not found.
    if (position == 2) {
        VLOG_ERROR << "Received EMERG Command!";
        return nullptr;
    }
    // A negative position means the word is not in the table; a send-only word is found, but
    // create returns null for it. Both end in the same error branch.
    std::shared_ptr<CommandWsBase> command = position < 0 ? nullptr : create(position, pieces);
    if (!command) {
        VLOG_ERROR << "ERRORS, COMMAND NOT FOUND IN ParseCommand IN commandwsbase";
        VLOG_ERROR << "Command -> " << textForLog(word);
        return nullptr;
    }
    // Drops the word, so index 0 in every ParseData is the first field: "DEVSTAT;a;b" passes {"a",
    // "b"} and a count of 2.
    const std::vector<std::string> fields(pieces.begin() + 1, pieces.end());
    // A refusal is logged without returning, so the caller has to go by the command id to tell a
    // refused command from an accepted one.
    if (!command->ParseData(fields, fields.size())) {
        VLOG_ERROR << "ERRORS, ERROR IN ParseCommand EXECUTING ParseData IN commandwsbase";
    }
    // Set after ParseData, so a command cannot rely on getParamCount while parsing. The count is
    // kept in 16 bits.
    command->setParamCount(static_cast<std::uint16_t>(fields.size()));
    return command;
}

}  // namespace vexo
