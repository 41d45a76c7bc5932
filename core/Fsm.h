#pragma once
// Small finite-state-machine template in the style the two state machines of the
// gateway (server link, machine production) are written in:
//  - every state is a class derived from the machine's base class F, with one
//    static instance per state type;
//  - events are plain structs, delivered with dispatch() to the current state's react();
//  - transit<S>() runs exit() of the current state, an optional action, then entry() of S;
//  - an entry() may itself dispatch or transit (nested dispatch).
// Dispatch is serialised by one recursive mutex per machine, so events coming from
// several threads never run concurrently, while nested dispatch from an entry works.
#include <mutex>

namespace vexo {

template <typename F>
class Fsm {
public:
    template <typename S>
    static S& state() { return Instance<S>::value; }

    template <typename S>
    static bool is_in_state() {
        std::lock_guard<std::recursive_mutex> lock(mutex());
        return current_ == static_cast<F*>(&Instance<S>::value);
    }

    // Selects the initial state without running its entry().
    template <typename S>
    static void set_initial_state() {
        std::lock_guard<std::recursive_mutex> lock(mutex());
        current_ = &Instance<S>::value;
    }

    // Runs entry() of the current (initial) state.
    static void start() {
        std::lock_guard<std::recursive_mutex> lock(mutex());
        if (current_) current_->entry();
    }

    template <typename E>
    static void dispatch(const E& event) {
        std::lock_guard<std::recursive_mutex> lock(mutex());
        if (current_) current_->react(event);
    }

    static F* current() { return current_; }

    // The lock that serialises every event of this machine; callers that must read
    // several fields of the machine consistently may hold it too.
    static std::recursive_mutex& mutex() {
        static std::recursive_mutex m;
        return m;
    }

    virtual ~Fsm() = default;
    virtual void entry() {}
    virtual void exit() {}

protected:
    template <typename S>
    static void transit() {
        std::lock_guard<std::recursive_mutex> lock(mutex());
        if (current_) current_->exit();
        current_ = &Instance<S>::value;
        current_->entry();
    }

    template <typename S, typename Action>
    static void transit(Action&& action) {
        std::lock_guard<std::recursive_mutex> lock(mutex());
        if (current_) current_->exit();
        action();
        current_ = &Instance<S>::value;
        current_->entry();
    }

    template <typename S, typename Action, typename Condition>
    static void transit(Action&& action, Condition&& condition) {
        if (condition()) transit<S>(std::forward<Action>(action));
    }

private:
    template <typename S>
    struct Instance {
        static S value;
    };

    static inline F* current_ = nullptr;
};

template <typename F>
template <typename S>
S Fsm<F>::Instance<S>::value;

}  // namespace vexo
