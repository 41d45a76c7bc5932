/*
 * Checks the expression language from its text down to the shared symbol table: built-in
 * functions, compile and run-time limits, file access and the rules for variable names. Simple
 * cases go through a helper that evaluates a text once, while tests about lifetime keep a compiled
 * expression and change the variables around it. Variables are bound by reference to doubles owned
 * elsewhere and live in one table for the whole process. That is why removing a name has to drop
 * the expressions that use it, and why the tests undo changes to the time zone and environment.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include "DataFixture.h"
#include "data/ExpressionEngine.h"
#include "data/ExpressionFunctions.h"
#include "platform/CommandRunner.h"
#include "support/LogCapture.h"

namespace vexo {
namespace {

using testing::DataMemoryTest;

// Returns the value of the last statement in the text. A failure marks the running test as failed
// together with the engine's error text, but does not stop it.
double eval(const std::string& text) {
    double v = 0;
    std::string error;
    EXPECT_TRUE(evaluateExpressionText(text, v, &error)) << text << ": " << error;
    return v;
}

// timegm reads the fields as UTC whatever TZ says; mktime would shift the result once a test
// changes the zone. Years count from 1900 and months from 0, hence the subtractions.
int64_t utc(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return static_cast<int64_t>(timegm(&tm));
}

class ExpressionEngineTest : public DataMemoryTest {
protected:
    // The base fixture is set up first, since the block is added to the manager it prepares. The
    // recording runner must be in place before an expression calls restartSystem() or
    // shutdownSystem(), because those hand their command to the current runner.
    void SetUp() override {
        DataMemoryTest::SetUp();
        block = makeBlock("B");
        block->addData("X", WORD, 1, 1, false, "", 1000, 1, "");
        block->addData("S", STRING, 1, 16, false, "", 1000, 1, "");
        DataManager::getInstance()->addDataBlock(block);
        runner = std::make_shared<platform::RecordingCommandRunner>();
        platform::setCommandRunner(runner);
    }
    void TearDown() override {
        // The zone belongs to the whole process, and tzset makes the C library read it again. Done
        // here, it is restored even when a failed assertion leaves the test early.
        setenv("TZ", "UTC", 1);
        tzset();
        DataMemoryTest::TearDown();
    }
    std::shared_ptr<DataBlock> block;
    // Kept by the fixture so that a test can read back the commands given to it.
    std::shared_ptr<platform::RecordingCommandRunner> runner;
};

// Arguments are cut to 32-bit integers and positions count modulo 32, so 6.9 is read as 6, binary
// 110, whose bit 1 is set, and -32 means bit 0. Only a value of 1 after cutting sets a bit; 2 and
// 0.9 clear it. The result is signed, so setting bit 31 of 0 gives -2147483648.
TEST_F(ExpressionEngineTest, GetbitAndSetbit) {
    const std::pair<const char*, double> cases[] = {
        {"getbit(5, 0)", 1},  {"getbit(5, 1)", 0},          {"getbit(5, 2)", 1},
        {"getbit(5, 32)", 1}, {"getbit(-1, 31)", 1},         {"getbit(6.9, 1)", 1},
        {"getbit(1, -32)", 1}, {"setbit(0, 3, 1)", 8},        {"setbit(15, 0, 0)", 14},
        {"setbit(15, 0, 2)", 14}, {"setbit(15, 0, 0.9)", 14}, {"setbit(0, 31, 1)", -2147483648.0},
        {"setbit(-1, 31, 0)", 2147483647.0}};
    for (const auto& [text, expected] : cases) EXPECT_EQ(eval(text), expected) << text;
    // Values outside 32 bits and NaN saturate instead of being undefined.
    EXPECT_EQ(eval("getbit(1e20, 31)"), 1);
    // NaN becomes the minimum, 0x80000000; with bit 0 set that is 0x80000001, or -2147483647. In
    // the same way 1e20 has bit 31 set.
    EXPECT_EQ(eval("setbit(0/0, 0, 1)"), -2147483647.0);
}

TEST_F(ExpressionEngineTest, CalendarFunctionsUseLocalTimeAndAreNeverFrozen) {
    DataClock::setWallSeconds(utc(2024, 12, 31, 23, 30, 0));  // leap year, a Tuesday
    // The day of the year counts from 1, so the last day of a leap year is 366. Weekdays count
    // from 0 for Sunday.
    EXPECT_EQ(eval("getCurrentYearDay()"), 366);
    EXPECT_EQ(eval("getCurrentDay()"), 31);
    EXPECT_EQ(eval("getCurrentMonth()"), 12);
    EXPECT_EQ(eval("getCurrentYear()"), 2024);
    EXPECT_EQ(eval("getCurrentWeekDay()"), 2);
    EXPECT_EQ(eval("getCurrentMinute()"), 30);

    // The sign in a POSIX zone text is reversed: UTC-1 lies ahead of UTC, so 10:15 UTC reads as
    // hour 11.
    setenv("TZ", "UTC-1", 1);  // one hour east of UTC
    tzset();
    DataClock::setWallSeconds(utc(2024, 5, 5, 10, 15, 7));  // a Sunday
    EXPECT_EQ(eval("getCurrentHour()"), 11);
    EXPECT_EQ(eval("getCurrentWeekDay()"), 0);
    EXPECT_EQ(eval("getCurrentSecond()"), 7);

    // A compiled expression is kept: the clock is read at every evaluation.
    CompiledExpression expr;
    // A function without arguments looks like a constant to an optimizer. If its result were
    // folded in at compile time, the second evaluation would still give 7 instead of 9.
    ASSERT_TRUE(expr.compile("getCurrentSecond()"));
    double v = 0;
    expr.evaluate(v);
    EXPECT_EQ(v, 7);
    DataClock::advance(std::chrono::milliseconds(2000));
    expr.evaluate(v);
    EXPECT_EQ(v, 9);
}

TEST_F(ExpressionEngineTest, RestartAndPowerOffGoThroughTheRunnerEvenMidStatementList) {
    EXPECT_EQ(eval("restartSystem(); B.X := 7;"), 7);
    EXPECT_EQ(eval("if (B.X == 7) shutdownSystem(); B.X := 8;"), 8);
    EXPECT_EQ(eval("shutdownSystem()"), 0);
    const std::vector<std::string> expected = {"shutdown -r now", "shutdown -h now", "shutdown -h now"};
    EXPECT_EQ(runner->commands(), expected);
}

// Numbers turn into text with six decimals, so 2 appended to 'x' gives 'x2.000000'. An unknown
// file number counts as being at its end, which lets a loop that reads until eof finish.
TEST_F(ExpressionEngineTest, ToStrPrintAndFilesWithOnlyValidHandles) {
    EXPECT_EQ(eval("utils.to_str(1.5) == '1.500000'"), 1);
    EXPECT_EQ(eval("B.S := 'x' + utils.to_str(2); B.S == 'x2.000000'"), 1);
    EXPECT_EQ(exprfn::toStr(-2), "-2.000000");
    EXPECT_EQ(eval("close(12345)"), 0) << "a number that open() never returned is no file";
    EXPECT_EQ(eval("eof(7)"), 1);
}

TEST_F(ExpressionEngineTest, FilesStayInTheExpressionFileDirectory) {
    // mkdtemp writes the final name into this buffer, so it has to be a modifiable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vexo-expr-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    setenv("VEXO_EXPRESSION_FILES_DIR", dir.c_str(), 1);
    EXPECT_EQ(eval("var f := open('out.txt', 'w'); write(f, 'abc'); close(f);"), 1);
    // An absolute path is accepted as long as it lies inside the directory. Reading back the text
    // also shows that the first expression wrote to that place.
    EXPECT_EQ(eval("var f := open('" + dir + "/out.txt', 'r'); B.S := getline(f); close(f); B.S == 'abc'"), 1);
    // Each name is refused for its own reason: climbing out, an absolute path elsewhere, climbing
    // out through a subfolder, no name at all, and a path that shares only the parent folder. A
    // refused open gives 0.
    const char* refused[] = {"../out.txt", "/etc/passwd", "sub/../../x", "", "/tmp/elsewhere.txt"};
    for (const char* name : refused)
        EXPECT_EQ(eval(std::string("open('") + name + "', 'w')"), 0) << name;
    // The name link/passwd contains nothing suspicious by itself, so the check has to follow the
    // link to see where it leads.
    ASSERT_EQ(::symlink("/etc", (dir + "/link").c_str()), 0);
    EXPECT_EQ(eval("open('link/passwd', 'r')"), 0) << "a symbolic link out of the directory";
    // This path would end up inside the directory, but any .. part is refused without working out
    // the result.
    EXPECT_EQ(exprfn::expressionFilePath("./a/../b"), "") << "no .. anywhere";
    unsetenv("VEXO_EXPRESSION_FILES_DIR");
    // rmdir only removes an empty directory, so the file and the link go first. Removing the link
    // leaves its target alone.
    std::remove((dir + "/out.txt").c_str());
    std::remove((dir + "/link").c_str());
    ::rmdir(dir.c_str());
}

// B.X starts at 0 and 0 * 1 stays 0, so the condition never becomes false. Afterwards the same
// object compiles and runs a loop of 1000 rounds, which shows that the stop leaves no lasting
// state behind.
TEST_F(ExpressionEngineTest, EndlessLoopIsStoppedAndReported) {
    CompiledExpression expr;
    ASSERT_TRUE(expr.compile("while (B.X < 1) { B.X := B.X * 1; }"));
    double v = 0;
    EXPECT_FALSE(expr.evaluate(v));
    EXPECT_NE(expr.error().find("Loop"), std::string::npos) << expr.error();
    ASSERT_TRUE(expr.compile("var i := 0; while (i < 1000) { i += 1; }; i"));
    EXPECT_TRUE(expr.evaluate(v));
    EXPECT_EQ(v, 1000);
}

// One evaluation is bounded as a whole: loop iterations summed over every loop, the
// elements of a local vector, and the memory the compile or the evaluation holds.
TEST_F(ExpressionEngineTest, OneEvaluationIsBoundedAsAWhole) {
    struct Case {
        const char* text;
        bool compiles;
        // Looked at only when the text compiles.
        bool runs;
        const char* error;   // part of the error text when it fails
    };
    // In the third case each loop runs 600,000 rounds, below the limit alone, but the second is
    // stopped after 400,001 because the count carries over. The nine vectors of a million doubles
    // need 72,000,000 bytes together and fail at compile time. The string starts with 8 characters
    // and doubles up to 40 times, so it meets the memory limit while running.
    const Case cases[] = {
        // 999 outer and 999,000 inner iterations: 999,999 in all.
        {"var n := 0; for (var i := 0; i < 999; i += 1) { for (var j := 0; j < 1000; j += 1) { n += 1; } }; n",
         true, true, ""},
        {"var n := 0; for (var i := 0; i < 2000; i += 1) { for (var j := 0; j < 2000; j += 1) { n += 1; } }; n",
         true, false, "more than 1000000 iterations (1000001)"},
        {"var n := 0; while (n < 600000) { n += 1; }; while (n < 1200000) { n += 1; }; n", true, false,
         "(1000001)"},
        {"var v[1000000000]; v[0]", false, false, ""},
        {"var v[1000]; v[999] := 7; v[999]", true, true, ""},
        {"var a[1000000]; var b[1000000]; var c[1000000]; var d[1000000]; var e[1000000]; var f[1000000]; "
         "var g[1000000]; var h[1000000]; var k[1000000]; a[0] + k[0]",
         false, false, "Memory limit"},
        {"var s := 'abcdefgh'; for (var i := 0; i < 40; i += 1) { s := s + s; }; s[]", true, false,
         "Memory limit"},
    };
    for (const auto& c : cases) {
        CompiledExpression expr;
        ASSERT_EQ(expr.compile(c.text), c.compiles) << c.text << ": " << expr.error();
        if (!c.compiles) {
            EXPECT_NE(expr.error().find(c.error), std::string::npos) << c.text << ": " << expr.error();
            continue;
        }
        double v = 0;
        EXPECT_EQ(expr.evaluate(v), c.runs) << c.text << ": " << expr.error();
        if (!c.runs) {
            EXPECT_NE(expr.error().find(c.error), std::string::npos) << c.text << ": " << expr.error();
        }
        // A failure leaves the engine usable.
        EXPECT_EQ(eval("var i := 0; while (i < 10) { i += 1; }; i"), 10) << "after " << c.text;
    }
}

// A name is made of parts joined by dots. A later part may start with a digit, as in ALARMS.3, but
// the first may not, and a closing dot, a hyphen, a blank or a function name makes it invalid.
TEST_F(ExpressionEngineTest, CompileErrorsAndNameRules) {
    CompiledExpression expr;
    EXPECT_FALSE(expr.compile("B.NOPE + 1"));
    EXPECT_NE(expr.error().find("B.NOPE"), std::string::npos);
    EXPECT_FALSE(expr.compile("1 +"));
    EXPECT_FALSE(expr.error().empty());
    const std::pair<const char*, bool> names[] = {{"A.B_1", true}, {"ALARMS.3", true}, {"M-1.X", false},
                                                  {"1A", false},   {"A.", false},       {"sin", false},
                                                  {"", false},     {"A B", false}};
    for (const auto& [name, valid] : names) EXPECT_EQ(SymbolTable::isValidName(name), valid) << name;
    EXPECT_EQ(eval("b.x := 4; B.X"), 4) << "names ignore case in expressions";
}

// The compiled form refers to variables that clearDataBlocks removes, so it has to be dropped with
// them. The same object and text must compile again once the names are back, so a failed attempt
// may not be remembered as final.
TEST_F(ExpressionEngineTest, CompiledExpressionSurvivesReloadOfTheVariables) {
    CompiledExpression expr;
    ASSERT_TRUE(expr.ensureCompiled("B.X := 3"));
    DataManager::getInstance()->clearDataBlocks();
    EXPECT_FALSE(expr.isCompiled()) << "dropped with the variables it used";
    double v;
    EXPECT_FALSE(expr.ensureCompiled("B.X := 3"));
    auto again = makeBlock("B");
    again->addData("X", WORD, 1, 1, false, "", 1000, 1, "");
    DataManager::getInstance()->addDataBlock(again);
    ASSERT_TRUE(expr.ensureCompiled("B.X := 3"));
    EXPECT_TRUE(expr.evaluate(v));
    // The evaluation only writes the variable; the item takes the value over in this step.
    DataManager::getInstance()->updateDataFromVariables();
    EXPECT_EQ(again->getData("X")->getWord(), 3);
}

// Many variables added and removed in any order: every remaining one is still found
// under any spelling of its name, every removed one is gone, and a removed name can be
// registered again.
TEST_F(ExpressionEngineTest, VariablesSurviveChurnOfOtherNames) {
    const int n = 3000;
    // Sized once and never grown, because the table holds the addresses of these elements.
    std::vector<double> fields(n);
    // Gives names such as CHURN3.V40 for 40: 37 prefixes are shared by many variables, and the
    // number at the end keeps each name unique.
    auto name = [](int i) { return "CHURN" + std::to_string(i % 37) + ".V" + std::to_string(i); };
    for (int i = 0; i < n; ++i) ASSERT_TRUE(SymbolTable::addVariable(name(i), fields[i])) << name(i);
    for (int i = 0; i < n; i += 3) ASSERT_TRUE(SymbolTable::removeVariableBoundTo(name(i), &fields[i]));
    for (int i = n - 1; i >= 0; i -= 7) {
        // Multiples of 3 are already gone, and removing one again would return false.
        if (i % 3 != 0) {
            ASSERT_TRUE(SymbolTable::removeVariableBoundTo(name(i), &fields[i]));
        }
    }
    for (int i = 0; i < n; ++i) {
        // Repeats the two removal rules: every third index, and every seventh counted down from
        // 2999.
        const bool removed = i % 3 == 0 || (n - 1 - i) % 7 == 0;
        std::string lowered = name(i);
        for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(SymbolTable::findVariable(lowered), removed ? nullptr : &fields[i]) << name(i);
        // A removal must name the address the variable is bound to. The neighbour's address is
        // refused, so one owner cannot remove a name that another has registered.
        EXPECT_FALSE(SymbolTable::removeVariableBoundTo(name(i), &fields[(i + 1) % n])) << "bound elsewhere";
    }
    // Index 0 was removed in the first pass and is registered again; index 1 was never removed.
    // The fields are changed after registration, so 5 + 6 = 11 shows that the expression reads
    // them through the binding.
    ASSERT_TRUE(SymbolTable::addVariable(name(0), fields[0]));
    fields[0] = 5;
    fields[1] = 6;
    EXPECT_EQ(eval(name(0) + " + " + name(1)), 11);
    // The results are ignored because many names are already gone. What counts is that none stays
    // bound to the local vector.
    for (int i = 0; i < n; ++i) SymbolTable::removeVariableBoundTo(name(i), &fields[i]);
    EXPECT_FALSE(SymbolTable::symbolExists(name(1)));
}

// The library's own names (reserved words and symbols, the engine's functions, the
// constants) are refused in any spelling of case; names that only resemble them are
// variables like any other.
TEST_F(ExpressionEngineTest, LibraryNamesAreRefusedInAnyCaseAndLookAlikesAreNot) {
    struct Case {
        const char* name;
        bool accepted;
    };
    const Case cases[] = {
        {"while", false}, {"sin", false},    {"SIN", false},     {"getbit", false},  {"GetBit", false},
        {"restartSystem", false}, {"RESTARTSYSTEM", false},      {"pi", false},      {"Epsilon", false},
        {"INF", false},   {"sinus", true},   {"getbits", true},  {"pie", true},      {"B.while", true},
        {"x.sin", true},  {"infinity2", true},
    };
    std::vector<double> fields(std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(SymbolTable::addVariable(cases[i].name, fields[i]), cases[i].accepted) << cases[i].name;
        if (cases[i].accepted) {
            EXPECT_EQ(SymbolTable::findVariable(cases[i].name), &fields[i]) << cases[i].name;
        }
    }
    // The look-alike names work next to the function they resemble: 2 * 3 + sin(0) is 6.
    EXPECT_EQ(eval("sinus := 2; pie := 3; sinus * pie + sin(0)"), 6);
}

// A name that differs from a registered one only in case is refused with an ERROR line
// naming both; a function's name is refused silently.
TEST_F(ExpressionEngineTest, CaseClashIsRefusedWithAnErrorLine) {
    test::LogCapture log(logINFO);
    double a = 0, b = 0;
    // B.X comes from the fixture's block. The refusal must leave it bound as before, which is
    // checked further down by looking up both spellings.
    EXPECT_FALSE(SymbolTable::addVariable("b.x", a));
    EXPECT_TRUE(log.contains("Variable name b.x differs only in case from B.X"));
    EXPECT_FALSE(SymbolTable::addVariable("PI", b));
    EXPECT_TRUE(log.contains("Variable name PI differs only in case from pi"));
    EXPECT_FALSE(SymbolTable::addVariable("GETBIT", b));
    EXPECT_FALSE(log.contains("GETBIT"));
    EXPECT_FALSE(SymbolTable::addVariable("while", b)) << "reserved";
    EXPECT_EQ(SymbolTable::findVariable("B.X"), SymbolTable::findVariable("b.x"));
    // A variable registered before the constants keeps its name.
    SymbolTable::clearVariables();
    double item = 7;
    ASSERT_TRUE(SymbolTable::addVariable("PI", item));
    // Adding the constants must not replace a name that is already taken in another case, so pi
    // still leads to item and pi + 1 gives 8.
    SymbolTable::addConstants();
    EXPECT_EQ(SymbolTable::findVariable("pi"), &item);
    EXPECT_EQ(eval("pi + 1"), 8);
    // The name has to go before the local item does. With it gone, the constants can be added
    // again and pi is free for its usual meaning.
    EXPECT_TRUE(SymbolTable::removeVariableBoundTo("PI", &item));
    SymbolTable::addConstants();
}

// Only the removal of a variable an expression named drops the compiled expressions.
TEST_F(ExpressionEngineTest, RemovingAnUnnamedVariableKeepsCompiledExpressions) {
    double other = 1, named = 2;
    ASSERT_TRUE(SymbolTable::addVariable("K.OTHER", other));
    ASSERT_TRUE(SymbolTable::addVariable("K.NAMED", named));
    CompiledExpression expr;
    // Spelled in lower case on purpose: the link between an expression and the variables it uses
    // has to ignore case, or removing K.NAMED would leave this one compiled.
    ASSERT_TRUE(expr.compile("k.named * 10"));
    ASSERT_TRUE(SymbolTable::removeVariableBoundTo("K.OTHER", &other));
    EXPECT_TRUE(expr.isCompiled());
    double v = 0;
    ASSERT_TRUE(expr.evaluate(v));
    EXPECT_EQ(v, 20);
    ASSERT_TRUE(SymbolTable::removeVariableBoundTo("K.NAMED", &named));
    EXPECT_FALSE(expr.isCompiled());
    EXPECT_FALSE(expr.ensureCompiled("k.named * 10"));
    // The error gives the name as the expression spells it.
    EXPECT_NE(expr.error().find("k.named"), std::string::npos) << expr.error();
}

#if defined(__SANITIZE_ADDRESS__)
// The program's counting operator new/delete leave the address sanitizer its check of
// memory freed by a delete of another form.
[[gnu::noinline]] void freeArrayAsOne(int* p) { delete p; }

// Memory from new[] is released with plain delete, and the sanitizer has to end the process with
// its own report. The death test runs this in a child process and looks for the text in its error
// output, so the test program itself goes on.
TEST(EvaluationBudgetTest, SanitizerStillReportsMismatchedDelete) {
    EXPECT_DEATH(freeArrayAsOne(new int[4]), "alloc-dealloc-mismatch");
}
#endif

}  // namespace
}  // namespace vexo
