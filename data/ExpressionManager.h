#pragma once
// Scheduled expressions: small programs of the expression language over the data
// memory's variables, run by the expression thread when due by their period (millis),
// their cron schedule, or both. Each turn of the thread then copies the variables back
// into the items, writes every modified writable block to its device and steps the
// timers. An expression with the id "FC000" runs once, when it is added.
//
// Between turns the thread sleeps until the next expression is due (at least 10 ms, at
// most 1 s, so a change of the wall clock is seen within a second), or 10 ms while a
// timer counts. It wakes at once when it is stopped (a reload stops it) and when
// another thread changed what a turn acts on: a writable block became modified, or a
// copy-back outside the thread changed a writable or timer block.
//
// An expression is compiled once and kept; it is compiled again only when the symbol
// table lost a variable (a reload), so a turn costs the evaluations, not the compiles.
// A data-dependent endless loop is stopped by the engine's loop bound and reported like
// a compile error; the other expressions keep running.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "data/CronSchedule.h"
#include "data/DataClock.h"

namespace vexo {

class CompiledExpression;
class Data;
class DataBlock;

class Expression {
public:
    Expression(std::string id, int millis, std::string cron, std::string expression,
               std::string title, std::string description);
    ~Expression();
    Expression(const Expression&) = delete;
    Expression& operator=(const Expression&) = delete;

    // Runs the expression when due; true when it ran.
    bool evaluate();
    // Whether the cron schedule is due now; moves the schedule on when it is.
    bool isDue();
    void scheduleNext();
    // One ERROR line and one debug message to the server, then silence until a failure
    // at least 3 s after the last report.
    void reportError(const std::string& text);

    const std::string& getId() const { return id; }
    const std::string& getCron() const { return cron; }
    const std::string& getExpression() const { return expression; }
    const std::string& getTitle() const { return title; }
    const std::string& getDescription() const { return description; }
    int getMillis() const { return millis; }
    bool isEnabled() const { return enabled; }
    void setEnabled(bool e) { enabled = e; }
    bool isCronValid() const { return cronValid; }
    int64_t getNextRun() const { return nextRun; }
    // "EXPRESSION.<id>.EXECUTION_TIME"
    std::string getExecutionTimeName() const;

private:
    friend class ExpressionManager;
    // now: the monotonic time of the turn, moved on to the end of this run when the run
    // is measured for the SYSTEM block. lockHeld: the caller holds the expression lock
    // (the thread's turn); otherwise the compile and evaluation take it.
    bool evaluateWith(const std::shared_ptr<DataBlock>& system, DataClock::SteadyTime& now,
                      bool lockHeld);
    [[gnu::noinline]] void reportFailure();
    // Stores the run's milliseconds in the SYSTEM item of the expression; returns the end
    // of the run (start when the item is missing) and moves now on to it.
    [[gnu::noinline]] DataClock::SteadyTime recordExecutionTime(const std::shared_ptr<DataBlock>& system,
                                              DataClock::SteadyTime start, DataClock::SteadyTime& now);

    // The fields a turn reads for every expression come first, close together.
    std::unique_ptr<CompiledExpression> compiled;
    DataClock::SteadyTime lastRun;
    int millis;
    bool once;   // the id is "FC000": run when added, never by the thread
    bool enabled = true;
    bool cronValid = false;
    bool hasText;   // the expression text is not empty
    bool hasCron;   // the cron text is not empty
    std::string id;
    std::string cron;
    std::string expression;
    std::optional<CronSchedule> schedule;
    int64_t nextRun = 0;
    std::string title;
    std::string description;
    bool errorReported = false;
    DataClock::SteadyTime lastErrorReport;
    // The SYSTEM item of the execution time, cached for the SYSTEM block it came from.
    std::weak_ptr<DataBlock> timeBlock;
    std::shared_ptr<Data> timeItem;
};

class ExpressionManager {
public:
    static std::shared_ptr<ExpressionManager> getInstance();
    ~ExpressionManager();

    // -1 when an expression with this id exists, else the number of expressions.
    int addExpression(const std::string& id, int millis, const std::string& cron,
                      const std::string& expression, const std::string& title,
                      const std::string& description);
    std::shared_ptr<Expression> findExpression(const std::string& id) const;
    std::vector<std::shared_ptr<Expression>> getExpressions() const;

    // Starts the expression thread (see run()).
    void start();
    // Asks the thread to stop and joins it.
    void stop();
    bool isStopped() const;
    // Stops the thread when it runs and drops every expression.
    void clear();

    // One turn of the thread: due expressions, copy-back, write pass, timers.
    void runTurn();
    // Whether the thread is needed: TIMERS_COUNT above 0 or an expression other than
    // "FC000".
    bool isNeeded() const;

    // Asks the thread for a turn now (a writable block waits to be written, a timer
    // input changed). Cheap; does nothing when no thread runs.
    static void requestTurn();
    // Whether the calling thread is the expression thread.
    static bool isExpressionThread();
    // How long the thread may sleep after a turn: until the next expression is due,
    // within [10 ms, 1 s]; 10 ms while a timer counts or the clocks are manual.
    std::chrono::milliseconds untilNextTurn(bool timerRunning) const;

private:
    ExpressionManager();
    void run();
    // runTurn; returns whether a timer is still counting.
    bool turn();

    mutable std::mutex listMutex;
    std::vector<std::shared_ptr<Expression>> expressions;
    mutable std::mutex mutex;   // guards stopped and threads
    std::condition_variable wake;
    bool stopped = true;
    bool turnRequested = false;   // guarded by mutex
    std::vector<std::thread> threads;
};

}  // namespace vexo
