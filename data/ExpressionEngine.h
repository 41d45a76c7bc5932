#pragma once
// The gateway's expression engine: one process-wide symbol table whose variables are
// the value fields of the data items (and a few other numbers), the program's own
// functions, and compiled expressions evaluated against that table.
//
// The expression library lives only in ExpressionEngine.cpp. The variables are kept in
// a flat registry of our own; the library's symbol table receives a variable only when
// an expression that names it is compiled, so the many items no expression names cost
// the library nothing. The library's table is a reference-counted handle whose count is
// not thread-safe, and compiled expressions point into its variable nodes, so every
// compile, every evaluation, every destruction of a compiled expression and every
// change of the registry or the table happens under the one expression lock below. The
// value fields bound to the table are read and written under the same lock.
//
// A compiled expression is kept between evaluations; the removal of a variable that an
// expression named first drops every compiled expression (they are compiled again at
// their next use), so no expression can point at a removed variable.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexo {

// The one lock of the expression engine (recursive: the copy-back holds it while it
// calls the item setters, which take it too).
std::recursive_mutex& expressionMutex();
using ExpressionLock = std::lock_guard<std::recursive_mutex>;

// Upper bound of loop iterations in one evaluation, all loops together; beyond it the
// evaluation is stopped and fails. The memory one compile or evaluation may hold is
// bounded too (EvaluationBudget.h), and no local vector may have more elements than
// kMaxVectorSize (a compile error).
inline constexpr uint64_t kMaxLoopIterations = 1000000;
inline constexpr std::size_t kMaxVectorSize = 1000000;

// The shared symbol table. All operations take the expression lock themselves.
class SymbolTable {
public:
    // A variable name is valid when it starts with a letter, continues with letters,
    // digits, "_" or ".", does not end with "." and is not a reserved word.
    static bool isValidName(const std::string& name);

    // Each add returns false (and binds nothing) when the name is invalid, reserved or
    // taken. A name that differs only in case from a registered one is refused with an
    // ERROR line naming both (the library ignores case in names).
    // owner (optional) is reported by takeDirtyOwners() after an expression that uses
    // the variable was evaluated.
    static bool addVariable(const std::string& name, double& ref, void* owner = nullptr);
    static bool addStringVariable(const std::string& name, std::string& ref, void* owner = nullptr);
    static bool addVector(const std::string& name, std::vector<double>& ref);

    // Removes the variable only when it is bound to exactly this field.
    static bool removeVariableBoundTo(const std::string& name, const double* ref);
    static bool removeStringVariableBoundTo(const std::string& name, const std::string* ref);
    static bool removeVectorBoundTo(const std::string& name, const std::vector<double>* ref);

    // Field bound to a name, or nullptr.
    static double* findVariable(const std::string& name);
    static std::string* findStringVariable(const std::string& name);
    static bool symbolExists(const std::string& name);

    // True when no variable is registered (after clearVariables, say): nothing can be
    // bound to any field then.
    static bool isEmpty();

    // Removes every numeric variable (constants included), vector and string variable;
    // the functions stay.
    static void clearVariables();
    // Adds the standard constants (pi, epsilon, inf) when they are missing.
    static void addConstants();

    // Number of changes of the table that could invalidate compiled expressions.
    static uint64_t generation();

    // The owners of the variables used by the expressions evaluated since the last
    // call (an owner named by several evaluations appears several times); the list is
    // emptied. Only variables an
    // evaluated expression names can have been changed by an expression, so the
    // copy-back of the data memory looks at these owners only.
    static void takeDirtyOwners(std::vector<void*>& owners);
    // False only when no evaluation has added owners since the last take: a caller
    // that finds it false has nothing to copy back. Without the lock (the evaluating
    // thread copies back after its own evaluations).
    static bool mayHaveDirtyOwners();
};

// One compiled expression against the shared table.
class CompiledExpression {
public:
    CompiledExpression();
    ~CompiledExpression();
    CompiledExpression(const CompiledExpression&) = delete;
    CompiledExpression& operator=(const CompiledExpression&) = delete;

    // Compiles text (all the library's compile options, the loop check registered).
    // On failure error() holds the first diagnostic, or "No Error" when there is none.
    bool compile(const std::string& text);
    // Compiles only when the text changed or the expression was dropped meanwhile.
    bool ensureCompiled(const std::string& text);
    bool isCompiled() const;
    // Evaluates once. Returns false when the evaluation was stopped (loop bound,
    // runtime violation); error() then says why. value receives the result.
    bool evaluate(double& value);
    const std::string& error() const;
    // Compiles text when the expression is not compiled (never compiled, or dropped by
    // a reload), then evaluates it once: isCompiled() || compile(), then evaluate(),
    // for a caller that already holds the expression lock (the expression thread's
    // turn holds it for all its evaluations), so no lock is taken here.
    bool runHeld(const std::string& text, double& value);

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

// Evaluates text once against the shared table (compiles it every time). Test and
// diagnostic helper.
bool evaluateExpressionText(const std::string& text, double& value, std::string* error = nullptr);

}  // namespace vexo
