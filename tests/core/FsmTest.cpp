/*
 * Drives a small state machine through vexo::Fsm and checks the order of its steps by the text
 * that the states append to one shared trace. Events enter through dispatch, the current state's
 * react may call transit, and the exit, action and entry steps each leave their mark. State and
 * trace outlive a test, so each one clears the trace and sets the initial state first.
 */
#include "core/Fsm.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

struct Go {};
struct Back {};
struct Bounce {};

std::string trace;

// The empty reactions let a state ignore the events it does not override.
struct Light : vexo::Fsm<Light> {
    virtual void react(const Go&) {}
    virtual void react(const Back&) {}
    virtual void react(const Bounce&) {}
};
struct Red;
struct Green;
struct Amber;

struct Red : Light {
    void entry() override { trace += "R+"; }
    void exit() override { trace += "R-"; }
    void react(const Go&) override { transit<Green>([] { trace += "a"; }); }
    void react(const Bounce&) override { transit<Amber>(); }
};
struct Green : Light {
    void entry() override { trace += "G+"; }
    void exit() override { trace += "G-"; }
    void react(const Back&) override { transit<Red>(); }
};
// Amber immediately sends itself on from its entry: nested dispatch.
struct Amber : Light {
    void entry() override {
        trace += "A+";
        dispatch(Go{});
    }
    void exit() override { trace += "A-"; }
    void react(const Go&) override { transit<Green>(); }
};

TEST(Fsm, TransitionsRunExitActionEntryInOrder) {
    trace.clear();
    Light::set_initial_state<Red>();
    Light::start();
    Light::dispatch(Go{});
    Light::dispatch(Go{});  // no reaction in Green
    Light::dispatch(Back{});
    EXPECT_EQ(trace, "R+R-aG+G-R+");
    EXPECT_TRUE(Light::is_in_state<Red>());
    EXPECT_EQ(&Light::state<Red>(), Light::current());
}

TEST(Fsm, EntryMayDispatchNestedEvents) {
    trace.clear();
    // start is not called here, so no R+ opens the trace.
    Light::set_initial_state<Red>();
    Light::dispatch(Bounce{});
    EXPECT_EQ(trace, "R-A+A-G+");
    EXPECT_TRUE(Light::is_in_state<Green>());
}

TEST(Fsm, EventsFromManyThreadsAreSerialised) {
    trace.clear();
    Light::set_initial_state<Red>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The trace has no lock of its own; it relies on dispatch letting one event through at a
        // time. A Go that arrives in Green changes nothing, so the number of records varies.
        threads.emplace_back([] {
            for (int i = 0; i < 500; ++i) {
                Light::dispatch(Go{});
                Light::dispatch(Back{});
            }
        });
    }
    for (auto& th : threads) th.join();
    // Serialised transitions leave only whole "Red to Green" and "Green to Red" records.
    size_t pos = 0;
    while (pos < trace.size()) {
        if (trace.compare(pos, 5, "R-aG+") == 0) pos += 5;
        else if (trace.compare(pos, 4, "G-R+") == 0) pos += 4;
        else FAIL() << "interleaved at " << pos << ": " << trace.substr(pos, 8);
    }
}

}  // namespace
