#pragma once
// The program's own expression functions, as plain C++ (the expression engine wraps
// them for the expression library). getbit and setbit work on signed 32-bit integers;
// the calendar functions read the wall clock (DataClock) in the machine's local time;
// restart and power-off go through SystemManager and its command runner.
#include <string>

namespace vexo::exprfn {

// Bit (bit mod 32) of value taken as a signed 32-bit integer: 0 or 1.
double getbit(double value, double bit);
// value with bit (bit mod 32) set when state is exactly 1, cleared otherwise.
double setbit(double value, double bit, double state);

double getCurrentDay();       // 1..31
double getCurrentMonth();     // 1..12
double getCurrentYear();      // four digits
double getCurrentHour();      // 0..23
double getCurrentMinute();    // 0..59
double getCurrentSecond();    // 0..60
double getCurrentWeekDay();   // 0 = Sunday .. 6
double getCurrentYearDay();   // 1..366

// Power-off and restart through SystemManager ("shutdown -h now" / "shutdown -r now"
// through the command runner); return 0.
double shutdownSystem();
double restartSystem();

// printf "%f" of the value.
std::string toStr(double value);

// The directory the expressions' file functions are confined to: the environment
// variable VEXO_EXPRESSION_FILES_DIR, else "expression-files" beside the program.
std::string expressionFilesDirectory();
// The path an expression may open for the name it gave: a relative name is taken
// inside the directory above, an absolute one must lie inside it; "..", a symbolic
// link or a parent directory outside it is refused (empty result, one ERROR line).
std::string expressionFilePath(const std::string& requested);

}  // namespace vexo::exprfn
