#pragma once
// Bounds the memory one compile or one evaluation of an expression may take as a
// whole. A user expression can ask for any amount (a local vector of 10^9 elements, a
// text doubled 40 times); while a budget is open on a thread, every allocation of that
// thread is counted (net of what it frees) and the one that would exceed the budget
// fails with std::bad_alloc before anything is allocated. The expression engine opens
// a budget around each compile and evaluation and reports the failure like any other.
//
// The expression library has no hook for the size of its texts, so the counting lives
// in the program's operator new/delete (EvaluationBudget.cpp). Outside an open budget
// they read one thread-local flag and allocate where the build would allocate without
// them: malloc and free, or, in an address-sanitizer build, its own operators, which
// keep telling new from new[] and from malloc.
#include <cstddef>
#include <cstdint>

namespace vexo {

// What one compile or evaluation may hold at most.
inline constexpr std::size_t kMaxEvaluationBytes = 64u * 1024u * 1024u;

class EvaluationBudget {
public:
    explicit EvaluationBudget(std::size_t limit = kMaxEvaluationBytes);
    ~EvaluationBudget();
    EvaluationBudget(const EvaluationBudget&) = delete;
    EvaluationBudget& operator=(const EvaluationBudget&) = delete;

    // Bytes the thread holds beyond what it held when the budget opened.
    static int64_t used();

private:
    bool previousActive;
    int64_t previousUsed;
    int64_t previousLimit;
};

}  // namespace vexo
