#include "data/EvaluationBudget.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

// The address sanitizer brings allocation functions of its own, which tell new from
// new[] and both from malloc (and report a delete that does not match). The program's
// functions below hand every allocation to those when the build has them, and count
// around them.
#if defined(__SANITIZE_ADDRESS__)
#define VEXO_NEXT_ALLOCATOR 1
#include <dlfcn.h>
#endif

namespace vexo {

namespace {
// Constant-initialised: usable from the first allocation of a thread to its last.
struct BudgetState {
    bool active;
    int64_t used;
    int64_t limit;
};
thread_local BudgetState budget{false, 0, 0};
}  // namespace

EvaluationBudget::EvaluationBudget(std::size_t limit)
    : previousActive(budget.active), previousUsed(budget.used), previousLimit(budget.limit) {
    budget.active = true;
    budget.used = 0;
    budget.limit = static_cast<int64_t>(limit);
}

EvaluationBudget::~EvaluationBudget() {
    budget.active = previousActive;
    budget.used = previousUsed;
    budget.limit = previousLimit;
}

int64_t EvaluationBudget::used() { return budget.used; }

}  // namespace vexo

namespace {

#ifdef VEXO_NEXT_ALLOCATOR
// The next definitions of the allocation functions (the sanitizer's), looked up once,
// all together, at the first allocation, so no memory is ever freed by a function of
// another origin than the one that allocated it. Where none is found (a runtime linked
// into the program), malloc and free serve every form.
struct Next {
    void* (*newOne)(std::size_t) = nullptr;
    void* (*newArray)(std::size_t) = nullptr;
    void (*deleteOne)(void*) = nullptr;
    void (*deleteArray)(void*) = nullptr;
    void (*deleteOneSized)(void*, std::size_t) = nullptr;
    void (*deleteArraySized)(void*, std::size_t) = nullptr;
};

template <typename F>
F lookUp(const char* symbol) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, symbol));
}

const Next& next() {
    static const Next found = [] {
        Next n;
        n.newOne = lookUp<void* (*)(std::size_t)>("_Znwm");
        n.newArray = lookUp<void* (*)(std::size_t)>("_Znam");
        n.deleteOne = lookUp<void (*)(void*)>("_ZdlPv");
        n.deleteArray = lookUp<void (*)(void*)>("_ZdaPv");
        n.deleteOneSized = lookUp<void (*)(void*, std::size_t)>("_ZdlPvm");
        n.deleteArraySized = lookUp<void (*)(void*, std::size_t)>("_ZdaPvm");
        if (!n.newOne || !n.newArray || !n.deleteOne || !n.deleteArray || !n.deleteOneSized ||
            !n.deleteArraySized)
            n = Next{};
        return n;
    }();
    return found;
}

// Allocation of one form by its origin; throws std::bad_alloc when it fails.
void* allocate(std::size_t size, bool array) {
    const Next& n = next();
    if (n.newOne) return array ? n.newArray(size) : n.newOne(size);
    for (;;) {
        if (void* p = std::malloc(size)) return p;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

void release(void* p, bool array, std::size_t size) {
    const Next& n = next();
    if (!n.newOne) {
        std::free(p);
    } else if (size == 0) {
        (array ? n.deleteArray : n.deleteOne)(p);
    } else {
        (array ? n.deleteArraySized : n.deleteOneSized)(p, size);
    }
}
#else
void* allocate(std::size_t size, bool) {
    for (;;) {
        if (void* p = std::malloc(size)) return p;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

void release(void* p, bool, std::size_t) { std::free(p); }
#endif

// Allocation within an open budget: the one that would exceed it fails before anything
// is allocated (the new-handler cannot free budget).
[[gnu::noinline]] void* allocateCounted(std::size_t size, bool array) {
    using vexo::budget;
    if (size > static_cast<std::size_t>(INT64_MAX) || budget.used + static_cast<int64_t>(size) > budget.limit)
        throw std::bad_alloc();
    void* p = allocate(size, array);
    budget.used += static_cast<int64_t>(malloc_usable_size(p));
    return p;
}

inline void* newForm(std::size_t size, bool array) {
    if (__builtin_expect(vexo::budget.active, 0)) return allocateCounted(size, array);
    return allocate(size, array);
}

inline void deleteForm(void* p, bool array, std::size_t size) noexcept {
    if (!p) return;
    if (__builtin_expect(vexo::budget.active, 0)) vexo::budget.used -= static_cast<int64_t>(malloc_usable_size(p));
    release(p, array, size);
}

void* nothrowForm(std::size_t size, bool array) noexcept {
    try {
        return newForm(size, array);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

// The program's allocation functions: outside an open budget one flag is read and the
// allocation goes where it would go without them.
void* operator new(std::size_t size) { return newForm(size, false); }
void* operator new[](std::size_t size) { return newForm(size, true); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return nothrowForm(size, false); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return nothrowForm(size, true); }
void operator delete(void* p) noexcept { deleteForm(p, false, 0); }
void operator delete[](void* p) noexcept { deleteForm(p, true, 0); }
void operator delete(void* p, std::size_t size) noexcept { deleteForm(p, false, size); }
void operator delete[](void* p, std::size_t size) noexcept { deleteForm(p, true, size); }
void operator delete(void* p, const std::nothrow_t&) noexcept { deleteForm(p, false, 0); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { deleteForm(p, true, 0); }
