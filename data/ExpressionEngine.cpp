// The only translation unit that includes the expression library (it is slow to
// compile); everything else uses the small interface of ExpressionEngine.h.
#include "data/ExpressionEngine.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include <exprtk.hpp>

#include "core/Log.h"
#include "data/EvaluationBudget.h"
#include "data/ExpressionFunctions.h"

namespace vexo {

namespace {

using symbol_table_t = exprtk::symbol_table<double>;
using expression_t = exprtk::expression<double>;
using parser_t = exprtk::parser<double>;

std::string lower(const std::string& s) {
    std::string r(s);
    for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// ---- function objects -------------------------------------------------------------

struct GetBit : exprtk::ifunction<double> {
    GetBit() : exprtk::ifunction<double>(2) { exprtk::disable_has_side_effects(*this); }
    double operator()(const double& v, const double& b) override { return exprfn::getbit(v, b); }
};

struct SetBit : exprtk::ifunction<double> {
    SetBit() : exprtk::ifunction<double>(3) { exprtk::disable_has_side_effects(*this); }
    double operator()(const double& v, const double& b, const double& s) override {
        return exprfn::setbit(v, b, s);
    }
};

// Functions without parameters. They read the clock or act on the machine, so they are
// registered with side effects: the compiler neither folds them into a constant nor
// drops a call whose value is not used.
struct NoArg : exprtk::ifunction<double> {
    explicit NoArg(double (*f)()) : exprtk::ifunction<double>(0), fn(f) {
        exprtk::enable_has_side_effects(*this);
    }
    double operator()() override { return fn(); }
    double (*fn)();
};

// "utils.to_str": the scalar formatted with "%f". Registered with side effects: the
// library cannot fold a string-returning call into a constant (such a call fails to
// compile inside any string operation).
struct ToStr : exprtk::igeneric_function<double> {
    using igfun_t = exprtk::igeneric_function<double>;
    using igfun_t::operator();
    ToStr() : igfun_t("T", igfun_t::e_rtrn_string) {}
    double operator()(std::string& result, parameter_list_t parameters) override {
        generic_type::scalar_view x(parameters[0]);
        result = exprfn::toStr(x());
        return 0.0;
    }
};

// Loop bound: the iterations of every loop of one evaluation are counted together (two
// nested loops of a thousand iterations each run a million), so a data-dependent
// endless loop, or loops nested to any depth, end with a runtime error.
struct LoopBound : exprtk::loop_runtime_check {
    LoopBound() {
        loop_set = e_all_loops;
        // The library's count per loop never stops a loop itself: the total does.
        max_loop_iterations = std::numeric_limits<exprtk::details::_uint64_t>::max();
    }
    bool check() override { return ++total <= kMaxLoopIterations; }
    void handle_runtime_violation(const violation_context&) override {
        throw std::runtime_error("Loop runtime violation: more than " + std::to_string(kMaxLoopIterations) +
                                 " iterations (" + std::to_string(total) + ")");
    }
    uint64_t total = 0;   // iterations of the running evaluation
};

// ---- the file functions -------------------------------------------------------------
// The library's file functions carry a pointer to an open file inside a number; a
// number that was never returned by open() would be taken as a pointer. The wrappers
// below hand every call to the library's own functions, but only with a handle that
// open() returned and close() has not yet closed.

std::set<uint64_t>& openHandles() {
    static std::set<uint64_t> handles;
    return handles;
}

uint64_t handleBits(double v) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

bool validHandle(double v) { return v != 0.0 && openHandles().count(handleBits(v)) != 0; }

// open(name [, mode]): the library's open, confined to the expression file directory.
struct SafeOpen : exprtk::igeneric_function<double> {
    using igfun_t = exprtk::igeneric_function<double>;
    using igfun_t::operator();
    using string_t = generic_type::string_view;
    SafeOpen() : igfun_t("S|SS") {}
    double operator()(const std::size_t& ps, parameter_list_t parameters) override {
        const std::string requested = exprtk::to_str(string_t(parameters[0]));
        const std::string mode = (ps == 0) ? "r" : exprtk::to_str(string_t(parameters[1]));
        if (requested.empty() || mode.empty()) return 0.0;
        const std::string path = exprfn::expressionFilePath(requested);
        if (path.empty()) return 0.0;
        auto* fd = new exprtk::rtl::io::file::details::file_descriptor(path, mode);
        if (!fd->open()) {
            delete fd;
            return 0.0;
        }
        double h = 0.0;
        std::memcpy(&h, &fd, sizeof fd);
        openHandles().insert(handleBits(h));
        return h;
    }
};

struct SafeClose : exprtk::ifunction<double> {
    SafeClose() : exprtk::ifunction<double>(1) {}
    double operator()(const double& v) override {
        if (!validHandle(v)) return 0.0;
        openHandles().erase(handleBits(v));
        return inner(v);
    }
    exprtk::rtl::io::file::close<double> inner;
};

struct SafeEof : exprtk::ifunction<double> {
    SafeEof() : exprtk::ifunction<double>(1) {}
    double operator()(const double& v) override { return validHandle(v) ? inner(v) : 1.0; }
    exprtk::rtl::io::file::eof<double> inner;
};

template <typename Inner>
struct SafeGeneric : exprtk::igeneric_function<double> {
    using igfun_t = exprtk::igeneric_function<double>;
    using igfun_t::operator();
    explicit SafeGeneric(const char* params) : igfun_t(params) {}
    double operator()(const std::size_t& ps, parameter_list_t parameters) override {
        generic_type::scalar_view h(parameters[0]);
        if (!validHandle(h())) return 0.0;
        return inner(ps, parameters);
    }
    Inner inner;
};

struct SafeGetline : exprtk::igeneric_function<double> {
    using igfun_t = exprtk::igeneric_function<double>;
    using igfun_t::operator();
    SafeGetline() : igfun_t("T", igfun_t::e_rtrn_string) {}
    double operator()(std::string& result, parameter_list_t parameters) override {
        generic_type::scalar_view h(parameters[0]);
        if (!validHandle(h())) {
            result.clear();
            return 0.0;
        }
        return inner(result, parameters);
    }
    exprtk::rtl::io::file::getline<double> inner;
};

// ---- the engine -----------------------------------------------------------------------

struct Engine {
    Engine();

    symbol_table_t table;
    parser_t parser;
    LoopBound loopBound;
    uint64_t generation = 1;
    std::set<CompiledExpression::Impl*> live;
    // Case clashes reported with the other name so far (each report searches the
    // table's names; beyond a hundred the line names only the refused one).
    int caseReports = 0;
    // bound field -> owner given at registration
    std::unordered_map<const void*, void*> ownerOf;
    // owners of the variables used by evaluations since the last copy-back (an owner
    // may appear more than once; the reader skips repeats)
    std::vector<void*> dirty;
    // No expression has been compiled since the last drop: a removal has nothing to
    // drop (unloading a configuration removes every variable, one after the other).
    bool allDropped = true;

    GetBit getbit;
    SetBit setbit;
    NoArg day{&exprfn::getCurrentDay}, month{&exprfn::getCurrentMonth}, year{&exprfn::getCurrentYear},
        hour{&exprfn::getCurrentHour}, minute{&exprfn::getCurrentMinute},
        second{&exprfn::getCurrentSecond}, weekDay{&exprfn::getCurrentWeekDay},
        yearDay{&exprfn::getCurrentYearDay}, shutdown{&exprfn::shutdownSystem},
        restart{&exprfn::restartSystem};
    exprtk::rtl::io::print<double> print;
    exprtk::rtl::io::println<double> println;
    ToStr toStr;
    SafeOpen fopen;
    SafeClose fclose;
    SafeGeneric<exprtk::rtl::io::file::write<double>> fwrite{"TS|TST|TV|TVT"};
    SafeGeneric<exprtk::rtl::io::file::read<double>> fread{"TS|TST|TV|TVT"};
    SafeGetline fgetline;
    SafeEof feof;

    void dropCompiled();
    bool checkCase(const std::string& name);
    std::string registeredSpelling(const std::string& name);
    void forgetOwner(const void* ref) {
        auto it = ownerOf.find(ref);
        if (it == ownerOf.end()) return;
        void* owner = it->second;
        ownerOf.erase(it);
        if (owner) dirty.erase(std::remove(dirty.begin(), dirty.end(), owner), dirty.end());
    }
};

// Set with the first owner added to the dirty list, cleared when the list is taken.
std::atomic<bool> anyDirty{false};

Engine& engine() {
    // Never destroyed: items and blocks released during static destruction still
    // unregister their variables here.
    static Engine* e = new Engine();
    return *e;
}

}  // namespace

std::recursive_mutex& expressionMutex() {
    static std::recursive_mutex* m = new std::recursive_mutex();
    return *m;
}

namespace {
std::string memoryLimitText() {
    return "Memory limit: one evaluation may hold at most " + std::to_string(kMaxEvaluationBytes / (1024 * 1024)) +
           " MiB";
}
}  // namespace

struct CompiledExpression::Impl {
    // What an evaluation reads comes first, within one cache line.
    bool compiled = false;
    std::vector<void*> owners;  // owners of the table variables the text names
    expression_t expression;
    std::string text;
    std::string error;
};

namespace {

Engine::Engine() {
    table.add_function("getbit", getbit);
    table.add_function("setbit", setbit);
    table.add_function("getCurrentDay", day);
    table.add_function("getCurrentMonth", month);
    table.add_function("getCurrentYear", year);
    table.add_function("getCurrentHour", hour);
    table.add_function("getCurrentMinute", minute);
    table.add_function("getCurrentSecond", second);
    table.add_function("getCurrentWeekDay", weekDay);
    table.add_function("getCurrentYearDay", yearDay);
    table.add_function("shutdownSystem", shutdown);
    table.add_function("restartSystem", restart);
    if (table.add_function("print", print)) table.add_function("println", println);
    table.add_function("utils.to_str", toStr);
    (void)(table.add_function("open", fopen) && table.add_function("close", fclose) &&
           table.add_function("write", fwrite) && table.add_function("read", fread) &&
           table.add_function("getline", fgetline) && table.add_function("eof", feof));
    parser.register_loop_runtime_check(loopBound);
    parser.settings().set_max_local_vector_size(kMaxVectorSize);
    parser.dec().collect_variables() = true;
    parser.dec().collect_assignments() = true;
}

void Engine::dropCompiled() {
    if (allDropped) return;
    allDropped = true;
    for (CompiledExpression::Impl* impl : live) {
        if (impl->compiled) {
            impl->expression.release();
            impl->expression = expression_t();
            impl->compiled = false;
            impl->owners.clear();
        }
    }
    ++generation;
}

// The registered name that equals name but for case (the table ignores case), or empty.
std::string Engine::registeredSpelling(const std::string& name) {
    const std::string key = lower(name);
    std::vector<std::string> list;
    table.get_variable_list(list);
    table.get_stringvar_list(list);
    table.get_vector_list(list);
    for (const auto& n : list)
        if (lower(n) == key) return n;
    return std::string();
}

// True when the name may be registered; an ERROR line when it differs only in case from
// a registered variable. The table's own lookup ignores case, so no list of names is
// kept beside it.
bool Engine::checkCase(const std::string& name) {
    if (!table.symbol_exists(name, false)) return true;   // refused as reserved, not taken
    if (!table.get_variable(name) && !table.get_stringvar(name) && !table.get_vector(name)) return false;
    // Telling a case clash from a name taken as it is needs a search of the names; it is
    // done for the first hundred refusals after a reload, so hostile settings cannot
    // make the loading quadratic.
    if (caseReports > 100) return false;
    if (++caseReports > 100) {
        VLOG_ERROR << "More variable names are taken or differ only in case from a registered one; they are "
                      "refused from now on without a line of their own";
        return false;
    }
    const std::string other = registeredSpelling(name);
    if (!other.empty() && other != name) {
        VLOG_ERROR << "Variable name " << name << " differs only in case from " << other
                   << "; expression names ignore case, so " << name << " is not a variable";
    }
    return false;
}

bool validNameChars(const std::string& name) {
    if (name.empty()) return false;
    if (!std::isalpha(static_cast<unsigned char>(name.front()))) return false;
    if (name.back() == '.') return false;
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (!(std::isalnum(u) || c == '_' || c == '.')) return false;
    }
    return true;
}

}  // namespace

// ---- SymbolTable ------------------------------------------------------------------------

bool SymbolTable::isValidName(const std::string& name) {
    if (!validNameChars(name)) return false;
    return !exprtk::details::is_reserved_symbol(name);
}

bool SymbolTable::addVariable(const std::string& name, double& ref, void* owner) {
    ExpressionLock lock(expressionMutex());
    Engine& e = engine();
    if (!validNameChars(name)) return false;
    // The table refuses reserved and taken names itself (ignoring case); the search for
    // the clashing spelling is left to the refusal.
    if (!e.table.add_variable(name, ref)) {
        e.checkCase(name);
        return false;
    }
    if (owner) e.ownerOf[&ref] = owner;
    return true;
}

bool SymbolTable::addStringVariable(const std::string& name, std::string& ref, void* owner) {
    ExpressionLock lock(expressionMutex());
    Engine& e = engine();
    if (!validNameChars(name)) return false;
    // The table refuses reserved and taken names itself (ignoring case); the search for
    // the clashing spelling is left to the refusal.
    if (!e.table.add_stringvar(name, ref)) {
        e.checkCase(name);
        return false;
    }
    if (owner) e.ownerOf[&ref] = owner;
    return true;
}

bool SymbolTable::addVector(const std::string& name, std::vector<double>& ref) {
    ExpressionLock lock(expressionMutex());
    Engine& e = engine();
    if (ref.empty() || !validNameChars(name)) return false;
    // The table refuses reserved and taken names itself (ignoring case); the search for
    // the clashing spelling is left to the refusal.
    if (!e.table.add_vector(name, ref)) {
        e.checkCase(name);
        return false;
    }
    return true;
}

bool SymbolTable::removeVariableBoundTo(const std::string& name, const double* ref) {
    ExpressionLock lock(expressionMutex());
    Engine& e = engine();
    auto* node = e.table.get_variable(name);
    if (!node || &node->ref() != ref) return false;
    e.dropCompiled();
    e.forgetOwner(ref);
    return e.table.remove_variable(name);
}

bool SymbolTable::removeStringVariableBoundTo(const std::string& name, const std::string* ref) {
    ExpressionLock lock(expressionMutex());
    Engine& e = engine();
    auto* node = e.table.get_stringvar(name);
    if (!node || &node->ref() != ref) return false;
    e.dropCompiled();
    e.forgetOwner(ref);
    return e.table.remove_stringvar(name);
}

bool SymbolTable::removeVectorBoundTo(const std::string& name, const std::vector<double>* ref) {
    ExpressionLock lock(expressionMutex());
    Engine& e = engine();
    auto* holder = e.table.get_vector(name);
    if (!holder || ref->empty() || holder->data() != ref->data()) return false;
    e.dropCompiled();
    return e.table.remove_vector(name);
}

double* SymbolTable::findVariable(const std::string& name) {
    ExpressionLock lock(expressionMutex());
    auto* node = engine().table.get_variable(name);
    return node ? &node->ref() : nullptr;
}

std::string* SymbolTable::findStringVariable(const std::string& name) {
    ExpressionLock lock(expressionMutex());
    auto* node = engine().table.get_stringvar(name);
    return node ? &node->ref() : nullptr;
}

bool SymbolTable::symbolExists(const std::string& name) {
    ExpressionLock lock(expressionMutex());
    return engine().table.symbol_exists(name);
}

void SymbolTable::clearVariables() {
    ExpressionLock lock(expressionMutex());
    Engine& e = engine();
    e.dropCompiled();
    e.table.clear_variables();
    e.table.clear_vectors();
    e.table.clear_strings();
    e.caseReports = 0;
    e.ownerOf.clear();
    e.dirty.clear();
}

void SymbolTable::addConstants() {
    ExpressionLock lock(expressionMutex());
    Engine& e = engine();
    if (!e.table.symbol_exists("pi")) e.table.add_pi();
    if (!e.table.symbol_exists("epsilon")) e.table.add_epsilon();
    if (!e.table.symbol_exists("inf")) e.table.add_infinity();
}

uint64_t SymbolTable::generation() {
    ExpressionLock lock(expressionMutex());
    return engine().generation;
}

void SymbolTable::takeDirtyOwners(std::vector<void*>& owners) {
    ExpressionLock lock(expressionMutex());
    Engine& e = engine();
    owners.clear();
    owners.swap(e.dirty);
    anyDirty.store(false, std::memory_order_relaxed);
}

bool SymbolTable::mayHaveDirtyOwners() { return anyDirty.load(std::memory_order_relaxed); }

// ---- CompiledExpression -------------------------------------------------------------------

CompiledExpression::CompiledExpression() : impl(std::make_unique<Impl>()) {
    ExpressionLock lock(expressionMutex());
    engine().live.insert(impl.get());
}

CompiledExpression::~CompiledExpression() {
    ExpressionLock lock(expressionMutex());
    engine().live.erase(impl.get());
    impl.reset();
}

bool CompiledExpression::compile(const std::string& text) {
    ExpressionLock lock(expressionMutex());
    Engine& e = engine();
    impl->expression = expression_t();
    impl->expression.register_symbol_table(e.table);
    impl->text = text;
    impl->error.clear();
    impl->compiled = false;
    try {
        EvaluationBudget budget;
        e.loopBound.total = 0;
        impl->compiled = e.parser.compile(text, impl->expression);
    } catch (const std::bad_alloc&) {
        impl->error = memoryLimitText();
        impl->expression = expression_t();
        return false;
    } catch (const std::exception& ex) {
        impl->error = ex.what();
        impl->expression = expression_t();
        return false;
    }
    impl->owners.clear();
    if (impl->compiled) e.allDropped = false;
    if (!impl->compiled) {
        impl->error = e.parser.error_count() > 0 ? e.parser.get_error(0).diagnostic : "No Error";
        impl->expression = expression_t();
        return false;
    }
    // The table variables this expression can change: those it assigns, every string
    // variable it names (a file function can read into a string), and, with the swap
    // operator (which is no assignment to the compiler), every variable it names.
    using symbol_list = std::deque<parser_t::dependent_entity_collector::symbol_t>;
    symbol_list assigned, named;
    e.parser.dec().assignment_symbols(assigned);
    e.parser.dec().symbols(named);
    const bool swaps = text.find("<=>") != std::string::npos;
    auto note = [&](const std::string& symbol, parser_t::symbol_type kind) {
        const void* ref = nullptr;
        if (kind == parser_t::e_st_variable) {
            if (auto* node = e.table.get_variable(symbol)) ref = &node->ref();
        } else if (kind == parser_t::e_st_string) {
            if (auto* node = e.table.get_stringvar(symbol)) ref = &node->ref();
        }
        if (!ref) return;
        auto it = e.ownerOf.find(ref);
        if (it != e.ownerOf.end() &&
            std::find(impl->owners.begin(), impl->owners.end(), it->second) == impl->owners.end())
            impl->owners.push_back(it->second);
    };
    for (const auto& [symbol, kind] : assigned) note(symbol, kind);
    for (const auto& [symbol, kind] : named)
        if (kind == parser_t::e_st_string || swaps) note(symbol, kind);
    return true;
}

bool CompiledExpression::ensureCompiled(const std::string& text) {
    ExpressionLock lock(expressionMutex());
    if (impl->compiled && impl->text == text) return true;
    return compile(text);
}

bool CompiledExpression::isCompiled() const {
    ExpressionLock lock(expressionMutex());
    return impl->compiled;
}

namespace {

// Evaluation with the expression lock held by the caller.
[[gnu::always_inline]] inline bool evaluateHeld(CompiledExpression::Impl& impl, double& value) {
    if (!impl.compiled) {
        value = std::numeric_limits<double>::quiet_NaN();
        return false;
    }
    // Whatever happens below, the variables the expression names may have changed.
    Engine& e = engine();
    if (!impl.owners.empty()) {
        for (void* owner : impl.owners) e.dirty.push_back(owner);
        anyDirty.store(true, std::memory_order_relaxed);
    }
    try {
        EvaluationBudget budget;
        e.loopBound.total = 0;
        value = impl.expression.value();
        return true;
    } catch (const std::bad_alloc&) {
        impl.error = memoryLimitText();
        value = std::numeric_limits<double>::quiet_NaN();
        return false;
    } catch (const std::exception& ex) {
        impl.error = ex.what();
        value = std::numeric_limits<double>::quiet_NaN();
        return false;
    }
}

}  // namespace

bool CompiledExpression::evaluate(double& value) {
    ExpressionLock lock(expressionMutex());
    return evaluateHeld(*impl, value);
}

bool CompiledExpression::runHeld(const std::string& text, double& value) {
    if (!impl->compiled && !compile(text)) return false;
    return evaluateHeld(*impl, value);
}

const std::string& CompiledExpression::error() const { return impl->error; }

bool evaluateExpressionText(const std::string& text, double& value, std::string* error) {
    CompiledExpression expr;
    if (!expr.compile(text)) {
        if (error) *error = expr.error();
        return false;
    }
    bool ok = expr.evaluate(value);
    if (!ok && error) *error = expr.error();
    return ok;
}

}  // namespace vexo
