#include "data/EvaluationBudget.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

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

void* budgetedAlloc(std::size_t size) noexcept {
    using vexo::budget;
    if (size == 0) size = 1;
    if (budget.active &&
        (size > static_cast<std::size_t>(INT64_MAX) || budget.used + static_cast<int64_t>(size) > budget.limit))
        return nullptr;
    void* p = std::malloc(size);
    if (p && budget.active) budget.used += static_cast<int64_t>(malloc_usable_size(p));
    return p;
}

void budgetedFree(void* p) noexcept {
    using vexo::budget;
    if (!p) return;
    if (budget.active) budget.used -= static_cast<int64_t>(malloc_usable_size(p));
    std::free(p);
}

void* allocOrThrow(std::size_t size) {
    for (;;) {
        if (void* p = budgetedAlloc(size)) return p;
        // Over the budget: fail at once (the new-handler cannot free budget).
        if (vexo::budget.active) throw std::bad_alloc();
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

}  // namespace

// The program's allocation functions (every form that pairs with malloc/free, so each
// delete meets memory of the same origin).
void* operator new(std::size_t size) { return allocOrThrow(size); }
void* operator new[](std::size_t size) { return allocOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return budgetedAlloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return budgetedAlloc(size); }
void operator delete(void* p) noexcept { budgetedFree(p); }
void operator delete[](void* p) noexcept { budgetedFree(p); }
void operator delete(void* p, std::size_t) noexcept { budgetedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { budgetedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { budgetedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { budgetedFree(p); }
