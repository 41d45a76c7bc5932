#pragma once
// One maintenance counter: how many whole minutes (type 0) or how many events
// (type 1) have passed since it was last reset. User expressions drive it
// through five variables of the shared symbol table:
//   MAN.<id>.ACTUAL  the value          MAN.<id>.INC    increment per event (type 1)
//   MAN.<id>.TARGET  the target         MAN.<id>.START  start input (on = exactly 1.0)
//   MAN.<id>.RESET   reset request (acts when it turns non-zero)
// The value is stored in the maintenance table of queue "001" after every
// change, reported to the server with MAN (rate-limited by the timeout) and a
// reset is confirmed with SDMANOK.
//
// Locking: the five fields bound to the symbol table are touched only under
// the expression lock (ExpressionEngine.h), as every variable of the data
// memory; every other field under the counter's own mutex. The counter's mutex
// is taken first and held while a change is stored and reported, so stored
// values and messages follow the order of the changes. The counter never
// takes its mutex while holding the expression lock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vexo {

class Maintenance : public std::enable_shared_from_this<Maintenance> {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using NowFunction = std::function<TimePoint()>;

    static constexpr int TYPE_TIME = 0;
    static constexpr int TYPE_EVENT = 1;

    Maintenance(const std::string& id, int type, double target, int timeout, NowFunction now = {});
    ~Maintenance();
    Maintenance(const Maintenance&) = delete;
    Maintenance& operator=(const Maintenance&) = delete;

    std::string getName() const { return name; }
    int getType() const { return type; }
    int getTimeout() const { return timeout; }

    // Registers ACTUAL, INC (type 1 only), TARGET, START and RESET; a name the
    // symbol table refuses is skipped.
    void registerVariables();
    // Removes the variables bound to this counter's fields.
    void unregisterVariables();

    // One step of the main loop: reset edge, counting, report.
    void update();
    // Value 0, stored, SDMANOK queued (also the server's SDMAN command).
    void reset();
    // Queues MAN with the current value and remembers value and time.
    void notify();
    // Sets the value (the store loads it at start).
    void setValue(double value);
    // Stores the value for this id in queue "001".
    void save(double value);

    // Current fields (each read under its lock).
    double getValue() const;
    double getTarget() const;
    double getIncrement() const;
    double getLastSent() const;
    bool isRunning() const;
    // Expression-side inputs (as an expression writes them).
    void setStart(double value);
    void setReset(double value);
    void setIncrement(double value);

    static std::string variableName(const std::string& id, const std::string& suffix) {
        return "MAN." + id + suffix;
    }

private:
    void addLocked(double delta);  // counter mutex held
    void resetLocked();
    void notifyLocked();
    TimePoint now() const { return clock ? clock() : Clock::now(); }

    const std::string name;
    const int type;
    const int timeout;
    const NowFunction clock;

    // Bound to the symbol table (expression lock).
    double actual = 0.0;
    double increment = 1.0;
    double target = 0.0;
    double start = 0.0;
    double resetRequest = 0.0;

    // Counter state (mutex).
    mutable std::mutex mutex;
    double lastSent = 0.0;
    TimePoint lastSentTime;
    bool running = false;
    bool resetSeen = false;               // RESET was non-zero at the previous step
    TimePoint minuteStart;                // time counters: last accounted instant
    Clock::duration carried{0};           // time counters: time not yet a whole minute
    bool variablesRegistered = false;
};

}  // namespace vexo
