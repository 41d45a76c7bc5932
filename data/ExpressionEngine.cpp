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

// ---- the variable registry -----------------------------------------------------------------
// Every variable the data memory offers to expressions is kept here, in a flat table of
// a few dozen bytes per name; the library's own symbol table (about 145 bytes per name
// in a case-insensitive map) receives only the variables an expression names, at the
// compile of that expression. Names ignore case here as they do in expressions.

// Case-insensitive hash and comparison of names (valid names are plain ASCII).
inline unsigned char lowerByte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

uint32_t nameHash(const char* s, std::size_t n) {
    uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ lowerByte(s[i])) * 16777619u;
    return h;
}

bool sameName(const char* stored, const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (stored[i] == '\0' || lowerByte(stored[i]) != lowerByte(s[i])) return false;
    return stored[n] == '\0';
}

class VariableRegistry {
public:
    enum Kind : uint8_t { kScalar, kString, kVector };
    struct Entry {
        void* field;      // double*, std::string* or std::vector<double>*
        void* owner;      // reported as dirty after an expression that may change it
        uint32_t name;    // offset of the name (NUL-terminated) in the name store
        Kind kind;
        bool bound;       // also in the library's symbol table
    };

    Entry* find(const std::string& name) { return find(name, nameHash(name.data(), name.size())); }

    // hash is nameHash(name): a caller that adds the name after a failed look-up
    // hashes it once.
    Entry* find(const std::string& name, uint32_t hash) {
        if (entries.empty() || name.empty()) return nullptr;
        const uint32_t mask = slotMask();
        for (uint32_t i = hash & mask;; i = (i + 1) & mask) {
            const uint32_t slot = slots[i];
            if (slot == 0) return nullptr;
            // A slot of another hash is passed over without a look at its entry.
            if (((slot ^ hash) & ~mask) != 0) continue;
            Entry& e = entries[(slot & mask) - 1];
            if (sameName(spelling(e), name.data(), name.size())) return &e;
        }
    }

    bool empty() const { return entries.empty(); }

    // The caller has found no entry of that name. False when the name store is full.
    bool insert(const std::string& name, uint32_t hash, Kind kind, void* field, void* owner) {
        if (names.size() + name.size() + 1 > std::numeric_limits<uint32_t>::max() ||
            entries.size() + 1 >= std::numeric_limits<uint32_t>::max() / 2)
            return false;
        if ((entries.size() + 1) * 2 > slots.size()) rehash(std::max<std::size_t>(64, slots.size() * 2));
        const auto offset = static_cast<uint32_t>(names.size());
        names.append(name.data(), name.size());
        names.push_back('\0');
        entries.push_back(Entry{field, owner, offset, kind, false});
        occupy(hash, static_cast<uint32_t>(entries.size()));
        return true;
    }

    void erase(Entry* e) {
        const auto index = static_cast<uint32_t>(e - entries.data());
        const char* n = spelling(*e);
        const std::size_t length = std::strlen(n);
        dead += length + 1;
        unplace(index + 1, n, length);
        const auto last = static_cast<uint32_t>(entries.size() - 1);
        if (index != last) {
            // The last entry moves into the hole; its slot follows it.
            const char* m = spelling(entries[last]);
            const std::size_t ml = std::strlen(m);
            const uint32_t mask = slotMask();
            for (uint32_t i = nameHash(m, ml) & mask;; i = (i + 1) & mask) {
                if ((slots[i] & mask) == last + 1) {
                    slots[i] = (slots[i] & ~mask) | (index + 1);
                    break;
                }
            }
            entries[index] = entries[last];
        }
        entries.pop_back();
        if (entries.empty()) {
            clear();
        } else if (dead > 4096 && dead > names.size() / 2) {
            compact();
        }
    }

    void clear() {
        std::vector<Entry>().swap(entries);
        std::vector<uint32_t>().swap(slots);
        std::string().swap(names);
        dead = 0;
    }

    const char* spelling(const Entry& e) const { return names.data() + e.name; }
    std::vector<Entry>& all() { return entries; }

private:
    // The slots are a power of two in number and at most half full, so an entry's
    // position (1 + index) takes fewer bits than the mask; the bits of the name's hash
    // above the mask fill the rest of the slot, and a look-up compares them first.
    uint32_t slotMask() const { return static_cast<uint32_t>(slots.size() - 1); }

    void occupy(uint32_t hash, uint32_t at) {
        const uint32_t mask = slotMask();
        uint32_t i = hash & mask;
        while (slots[i] != 0) i = (i + 1) & mask;
        slots[i] = (hash & ~mask) | at;
    }

    void place(uint32_t at) {
        const char* n = spelling(entries[at - 1]);
        occupy(nameHash(n, std::strlen(n)), at);
    }

    // Removes the slot holding at and moves later members of its run back (linear
    // probing without tombstones).
    void unplace(uint32_t at, const char* n, std::size_t length) {
        const uint32_t mask = slotMask();
        uint32_t hole = nameHash(n, length) & mask;
        while ((slots[hole] & mask) != at) hole = (hole + 1) & mask;
        slots[hole] = 0;
        for (uint32_t i = (hole + 1) & mask; slots[i] != 0; i = (i + 1) & mask) {
            const char* m = spelling(entries[(slots[i] & mask) - 1]);
            const uint32_t home = nameHash(m, std::strlen(m)) & mask;
            // The member at i may fill the hole when its home is not in (hole, i].
            const bool stays = (hole < i) ? (home > hole && home <= i) : (home > hole || home <= i);
            if (!stays) {
                slots[hole] = slots[i];
                slots[i] = 0;
                hole = i;
            }
        }
    }

    void rehash(std::size_t size) {
        slots.assign(size, 0);
        for (uint32_t at = 1; at <= entries.size(); ++at) place(at);
    }

    void compact() {
        std::string kept;
        kept.reserve(names.size() - dead);
        for (Entry& e : entries) {
            const char* n = spelling(e);
            const auto offset = static_cast<uint32_t>(kept.size());
            kept.append(n, std::strlen(n) + 1);
            e.name = offset;
        }
        names.swap(kept);
        dead = 0;
    }

    std::vector<Entry> entries;
    // 1 + index into entries, with the hash bits above the mask; 0 = free; at most half
    // full
    std::vector<uint32_t> slots;
    std::string names;             // every name, NUL-terminated
    std::size_t dead = 0;          // bytes of removed names still in names
};

// The names the library itself may hold or refuse (its reserved words and symbols, the
// functions the engine registers, the constants), as a bit per case-insensitive hash:
// a new name whose bit is clear is none of them, so adding it needs no search of the
// library's tables. A set bit only sends the name to the library's own checks.
class LibraryNames {
public:
    void note(const std::string& name) { set(nameHash(name.data(), name.size())); }
    bool mayHold(uint32_t hash) const { return (bits[(hash >> 6) & (kWords - 1)] >> (hash & 63)) & 1u; }

private:
    static constexpr std::size_t kWords = 64;   // 4,096 bits for a few hundred names
    void set(uint32_t hash) { bits[(hash >> 6) & (kWords - 1)] |= uint64_t{1} << (hash & 63); }
    uint64_t bits[kWords] = {};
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
    // every variable offered to expressions; the table above holds the ones named by
    // an expression compiled since they were registered
    VariableRegistry vars;
    // Every name the library's table can hold that is not in vars (functions and
    // constants; the table's variables are bound entries of vars) and every name it
    // reserves. Functions are registered in the constructor only.
    LibraryNames libraryNames;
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
    bool add(const std::string& name, VariableRegistry::Kind kind, void* field, void* owner);
    bool remove(const std::string& name, VariableRegistry::Kind kind, const void* field);
    bool bind(VariableRegistry::Entry& entry);
    void bindNamedIn(const std::string& text);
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
    for (const std::string& name : table.get_function_list()) libraryNames.note(name);
    for (std::size_t i = 0; i < exprtk::details::reserved_words_size; ++i)
        libraryNames.note(exprtk::details::reserved_words[i]);
    for (std::size_t i = 0; i < exprtk::details::reserved_symbols_size; ++i)
        libraryNames.note(exprtk::details::reserved_symbols[i]);
    for (const char* constant : {"pi", "epsilon", "inf"}) libraryNames.note(constant);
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

// Letters and digits are the ASCII ones (the program runs in the "C" locale, where
// these are the only ones).
inline bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool asciiDigit(char c) { return c >= '0' && c <= '9'; }

bool validNameChars(const std::string& name) {
    if (name.empty()) return false;
    if (!asciiLetter(name.front())) return false;
    if (name.back() == '.') return false;
    for (char c : name) {
        if (!(asciiLetter(c) || asciiDigit(c) || c == '_' || c == '.')) return false;
    }
    return true;
}

// The registered name that equals name but for case, or empty.
std::string Engine::registeredSpelling(const std::string& name) {
    if (auto* entry = vars.find(name)) return vars.spelling(*entry);
    // The constants live in the library's table only (a handful of names).
    const std::string key = lower(name);
    std::vector<std::string> list;
    table.get_variable_list(list);
    for (const auto& n : list)
        if (lower(n) == key) return n;
    return std::string();
}

// Called for a name that is taken (ignoring case) or reserved; an ERROR line when it
// differs only in case from a registered variable.
bool Engine::checkCase(const std::string& name) {
    if (!vars.find(name) && !table.get_variable(name)) return false;   // reserved or a function
    // Beyond the first hundred refusals after a reload no line is written for each, so
    // hostile settings cannot flood the log.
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

bool Engine::add(const std::string& name, VariableRegistry::Kind kind, void* field, void* owner) {
    if (!validNameChars(name)) return false;
    const uint32_t hash = nameHash(name.data(), name.size());
    if (vars.find(name, hash) ||
        (libraryNames.mayHold(hash) &&
         (exprtk::details::is_reserved_symbol(name) || table.symbol_exists(name)))) {
        checkCase(name);
        return false;
    }
    return vars.insert(name, hash, kind, field, owner);
}

// Removes the variable when it is bound to exactly field. A variable that an
// expression named is in the library's table too: every compiled expression is
// dropped first, as one of them may point at it.
bool Engine::remove(const std::string& name, VariableRegistry::Kind kind, const void* field) {
    VariableRegistry::Entry* entry = vars.find(name);
    if (!entry || entry->kind != kind || entry->field != field) return false;
    if (entry->bound) {
        dropCompiled();
        const std::string spelling = vars.spelling(*entry);
        if (kind == VariableRegistry::kScalar)
            table.remove_variable(spelling);
        else if (kind == VariableRegistry::kString)
            table.remove_stringvar(spelling);
        else
            table.remove_vector(spelling);
    }
    if (void* owner = entry->owner) dirty.erase(std::remove(dirty.begin(), dirty.end(), owner), dirty.end());
    vars.erase(entry);
    return true;
}

bool Engine::bind(VariableRegistry::Entry& entry) {
    if (entry.bound) return true;
    const std::string spelling = vars.spelling(entry);
    switch (entry.kind) {
        case VariableRegistry::kScalar:
            entry.bound = table.add_variable(spelling, *static_cast<double*>(entry.field));
            break;
        case VariableRegistry::kString:
            entry.bound = table.add_stringvar(spelling, *static_cast<std::string*>(entry.field));
            break;
        case VariableRegistry::kVector:
            entry.bound = table.add_vector(spelling, *static_cast<std::vector<double>*>(entry.field));
            break;
    }
    return entry.bound;
}

// Hands the library every registered variable the text names, before it is compiled.
void Engine::bindNamedIn(const std::string& text) {
    exprtk::lexer::generator tokens;
    tokens.process(text);   // on a lexical error the symbols before it are enough: the compile fails
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto& token = tokens[i];
        if (token.type != exprtk::lexer::token::e_symbol) continue;
        if (VariableRegistry::Entry* entry = vars.find(token.value)) bind(*entry);
    }
}


}  // namespace

// ---- SymbolTable ------------------------------------------------------------------------

bool SymbolTable::isValidName(const std::string& name) {
    if (!validNameChars(name)) return false;
    return !exprtk::details::is_reserved_symbol(name);
}

bool SymbolTable::addVariable(const std::string& name, double& ref, void* owner) {
    ExpressionLock lock(expressionMutex());
    return engine().add(name, VariableRegistry::kScalar, &ref, owner);
}

bool SymbolTable::addStringVariable(const std::string& name, std::string& ref, void* owner) {
    ExpressionLock lock(expressionMutex());
    return engine().add(name, VariableRegistry::kString, &ref, owner);
}

bool SymbolTable::addVector(const std::string& name, std::vector<double>& ref) {
    ExpressionLock lock(expressionMutex());
    if (ref.empty()) return false;
    return engine().add(name, VariableRegistry::kVector, &ref, nullptr);
}

bool SymbolTable::removeVariableBoundTo(const std::string& name, const double* ref) {
    ExpressionLock lock(expressionMutex());
    return engine().remove(name, VariableRegistry::kScalar, ref);
}

bool SymbolTable::removeStringVariableBoundTo(const std::string& name, const std::string* ref) {
    ExpressionLock lock(expressionMutex());
    return engine().remove(name, VariableRegistry::kString, ref);
}

bool SymbolTable::removeVectorBoundTo(const std::string& name, const std::vector<double>* ref) {
    ExpressionLock lock(expressionMutex());
    return engine().remove(name, VariableRegistry::kVector, ref);
}

double* SymbolTable::findVariable(const std::string& name) {
    ExpressionLock lock(expressionMutex());
    Engine& e = engine();
    if (auto* entry = e.vars.find(name)) {
        return entry->kind == VariableRegistry::kScalar ? static_cast<double*>(entry->field) : nullptr;
    }
    auto* node = e.table.get_variable(name);   // a constant
    return node ? &node->ref() : nullptr;
}

std::string* SymbolTable::findStringVariable(const std::string& name) {
    ExpressionLock lock(expressionMutex());
    auto* entry = engine().vars.find(name);
    return entry && entry->kind == VariableRegistry::kString ? static_cast<std::string*>(entry->field) : nullptr;
}

bool SymbolTable::symbolExists(const std::string& name) {
    ExpressionLock lock(expressionMutex());
    Engine& e = engine();
    return e.vars.find(name) != nullptr || e.table.symbol_exists(name);
}

bool SymbolTable::isEmpty() {
    ExpressionLock lock(expressionMutex());
    return engine().vars.empty();
}

void SymbolTable::clearVariables() {
    ExpressionLock lock(expressionMutex());
    Engine& e = engine();
    e.dropCompiled();
    e.table.clear_variables();
    e.table.clear_vectors();
    e.table.clear_strings();
    e.vars.clear();
    e.caseReports = 0;
    e.dirty.clear();
}

void SymbolTable::addConstants() {
    ExpressionLock lock(expressionMutex());
    Engine& e = engine();
    // A variable of the same name (an item called "pi") keeps the name, as it did when
    // every variable was in the library's table.
    auto missing = [&e](const char* name) { return !e.vars.find(name) && !e.table.symbol_exists(name); };
    if (missing("pi")) e.table.add_pi();
    if (missing("epsilon")) e.table.add_epsilon();
    if (missing("inf")) e.table.add_infinity();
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
    e.bindNamedIn(text);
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
        if (kind != parser_t::e_st_variable && kind != parser_t::e_st_string) return;
        const VariableRegistry::Entry* entry = e.vars.find(symbol);
        if (!entry || !entry->owner || !entry->bound) return;
        if (entry->kind != (kind == parser_t::e_st_variable ? VariableRegistry::kScalar : VariableRegistry::kString))
            return;
        if (std::find(impl->owners.begin(), impl->owners.end(), entry->owner) == impl->owners.end())
            impl->owners.push_back(entry->owner);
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
