// The SQLite store device against a real file: outside text only ever travels as a
// bound value.
#include <gtest/gtest.h>

#include "machines/SQliteDevice.h"
#include "support/TempDir.h"

using namespace vexo;

TEST(SQliteDeviceBinding, QuotedInjectionTextIsStoredUnchangedAndRunsNothing) {
    test::TempDir dir;
    SQliteDevice db("QUEUE_SQLITEDEVICE", dir.file("store.db"));
    ASSERT_EQ(db.connect(), 0);
    ASSERT_FALSE(db.exec("CREATE TABLE x(V TEXT);"));
    ASSERT_FALSE(db.exec("CREATE TABLE t(V TEXT);"));
    const std::string nasty = "O'Brien\"; DROP TABLE x;--";
    EXPECT_FALSE(db.exec("INSERT INTO t(V) VALUES(?);", {nasty}));
    EXPECT_EQ(db.query("SELECT V FROM t WHERE V = ?;", {nasty})["V"], nasty);
    EXPECT_EQ(db.query("SELECT COUNT(*) AS N FROM sqlite_master WHERE name = 'x';")["N"], "1");
    db.disconnect();
}
