#pragma once
// Reads one number from an SQLite file a child program writes (its queue file, say)
// without disturbing it: opened read-only, a busy file waited for.
#include <sqlite3.h>

#include <string>
#include <vector>

namespace vexo::test {

// The first column of the first row of `sql` on the file `db`, with `texts` bound to
// the parameters ?1, ?2 ... in order; -1 when the file cannot be read or the
// statement gives no row. A writer holding the file is waited for up to `busyMs`.
inline int sqliteNumber(const std::string& db, const char* sql, const std::vector<std::string>& texts = {},
                        int busyMs = 2000) {
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(h);
        return -1;
    }
    sqlite3_busy_timeout(h, busyMs);
    int number = -1;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) == SQLITE_OK) {
        for (std::size_t i = 0; i < texts.size(); ++i)
            sqlite3_bind_text(st, static_cast<int>(i + 1), texts[i].c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW) number = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return number;
}

}  // namespace vexo::test
