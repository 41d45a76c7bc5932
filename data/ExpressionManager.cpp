/*
 * Runs the expressions on a thread and carries their results on to the items and devices. The
 * expression lock covers compiled code, listMutex the list, and mutex the stop and wake flags; a
 * turn takes the expression lock before listMutex, and other code must not take them in the
 * reverse order. An expression decides for itself whether it is due, while the manager works out
 * from the same fields how long to sleep. stop() has to finish before the list is dropped, which
 * clear() sees to.
 */
#include "data/ExpressionManager.h"

#include <algorithm>
#include <limits>

#include "core/ConfigManager.h"
#include "core/Log.h"
#include "data/BuiltinDevices.h"
#include "data/Data.h"
#include "data/DataBlock.h"
#include "data/DataManager.h"
#include "data/ExpressionEngine.h"
#include "machines/DeviceManager.h"
#include "machines/IDevice.h"

namespace vexo {

namespace {
constexpr const char* kOnceId = "FC000";
constexpr std::chrono::milliseconds kShortestSleep{10};
constexpr std::chrono::milliseconds kLongestSleep{1000};
// The instance, while it exists (requestTurn may come from any thread at any time).
std::atomic<ExpressionManager*> liveManager{nullptr};
// Each thread has its own copy, so requestTurn can tell without a lock that it was called from
// inside the thread's turn.
thread_local bool onExpressionThread = false;
}

// ---- Expression ------------------------------------------------------------------------

Expression::Expression(std::string i, int ms, std::string c, std::string text, std::string t,
                       std::string d)
    : compiled(std::make_unique<CompiledExpression>()), lastRun(DataClock::steadyNow()), millis(ms),
      once(i == kOnceId), hasText(!text.empty()), hasCron(!c.empty()), id(std::move(i)),
      cron(std::move(c)), expression(std::move(text)), title(std::move(t)),
      description(std::move(d)), lastErrorReport(DataClock::steadyNow()) {
    // Members are initialised in the order of their declaration, so once, hasText and hasCron read
    // the parameters before id, cron and expression move them away; declaring those texts earlier
    // would break the flags. A cron text that does not parse leaves cronValid false, and isDue
    // then refuses each run.
    if (!cron.empty()) {
        try {
            schedule = CronSchedule::parse(cron);
            cronValid = true;
            scheduleNext();
        } catch (const std::exception& e) {
            VLOG_ERROR << "Error in cron expression: " << cron << " Message: " << e.what();
        }
    }
}

// The resets happen in the body because members are otherwise destroyed after it, when the lock
// has already been released.
Expression::~Expression() {
    ExpressionLock lock(expressionMutex());
    compiled.reset();
    timeItem.reset();
}

std::string Expression::getExecutionTimeName() const { return "EXPRESSION." + id + ".EXECUTION_TIME"; }

void Expression::scheduleNext() {
    if (!schedule) return;
    // The next time is counted from the present, not from the run that was due, so several cron
    // times missed during a long turn lead to one run.
    const int64_t next = schedule->next(DataClock::wallSeconds());
    // A negative result means no further run; the largest value keeps isDue false from then on.
    nextRun = next < 0 ? std::numeric_limits<int64_t>::max() : next;
}

bool Expression::isDue() {
    if (!cronValid || DataClock::wallSeconds() < nextRun) return false;
    scheduleNext();
    return true;
}

bool Expression::evaluate() {
    auto now = DataClock::steadyNow();
    return evaluateWith(DataManager::getInstance()->getSystemDataBlock(), now, false);
}

bool Expression::evaluateWith(const std::shared_ptr<DataBlock>& system, DataClock::SteadyTime& now,
                              bool lockHeld) {
    if (!hasText || !enabled) return false;
    // isDue moves the schedule on, so a cron time that arrives before the period has elapsed is
    // used up without a run, as is one whose evaluation fails. A disabled expression returns
    // before this and keeps its schedule where it was.
    if (hasCron && !isDue()) return false;
    const auto start = now;
    // millis is compared as an unsigned number (a negative period never runs); the
    // elapsed time is not cut to 32 bits, so a rare cron run is not lost after 49 days.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(start - lastRun).count();
    if (elapsed < 0 || static_cast<uint64_t>(elapsed) < static_cast<uint32_t>(millis)) return false;

    bool ok;
    double value = 0.0;
    if (lockHeld) {
        ok = compiled->runHeld(expression, value);
    } else {
        ExpressionLock lock(expressionMutex());
        ok = compiled->runHeld(expression, value);
    }
    // A failure leaves lastRun alone, so an expression with only a period is tried again on the
    // next turn instead of a full period later.
    if (!ok) {
        reportFailure();
        return false;
    }
    // When the run is measured, the period counts from its end: with millis 1000, a run from 0 to
    // 30 ms is next due at 1030 ms. The new now also serves as the start of the next expression in
    // the turn.
    lastRun = system ? recordExecutionTime(system, start, now) : start;
    return true;
}

// Kept out of evaluateWith, whose common path is a successful run without a SYSTEM block.
void Expression::reportFailure() {
    const auto now = DataClock::steadyNow();
    // The cast drops fractions, so 2.9 s counts as 2 and stays silent, while 3 s allows a new
    // report.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - lastErrorReport).count() > 2)
        errorReported = false;
    std::string error;
    {
        // Taken even when turn() already holds it, so this lock must allow the same thread to take
        // it twice.
        ExpressionLock lock(expressionMutex());
        error = compiled->error();
    }
    reportError(error.empty() ? "No Error" : error);
}

DataClock::SteadyTime Expression::recordExecutionTime(const std::shared_ptr<DataBlock>& system,
                                                      DataClock::SteadyTime start,
                                                      DataClock::SteadyTime& now) {
    // A replaced or expired block no longer equals system, which the caller has checked for null,
    // so the lookup by name happens only when the block changes. The weak pointer does not keep an
    // old block alive.
    if (timeBlock.lock() != system) {
        timeBlock = system;
        timeItem = system->getData(getExecutionTimeName());
    }
    if (!timeItem) return start;
    const auto end = DataClock::steadyNow();
    now = end;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
    timeItem->setDWord(static_cast<uint32_t>(ms));
    return end;
}

void Expression::reportError(const std::string& text) {
    if (errorReported) return;
    VLOG_ERROR << " Error: " << text << " (expression " << id << ")";
    errorReported = true;
    lastErrorReport = DataClock::steadyNow();
    queueDebugReport(id, text);
}

// ---- ExpressionManager ---------------------------------------------------------------------

std::shared_ptr<ExpressionManager> ExpressionManager::getInstance() {
    // Destroyed at exit, which stops and joins the thread before the process ends.
    static std::shared_ptr<ExpressionManager> instance(new ExpressionManager());
    return instance;
}

ExpressionManager::ExpressionManager() { liveManager.store(this); }

ExpressionManager::~ExpressionManager() {
    // Cleared before the join, so a requestTurn that starts during shutdown returns at once.
    liveManager.store(nullptr);
    stop();
}

bool ExpressionManager::isExpressionThread() { return onExpressionThread; }

void ExpressionManager::requestTurn() {
    if (onExpressionThread) return;   // the running turn acts on it
    ExpressionManager* manager = liveManager.load();
    if (!manager) return;
    {
        std::lock_guard<std::mutex> lock(manager->mutex);
        if (manager->stopped || manager->turnRequested) return;
        // Set under the mutex that the wait in run() uses, so a request made during a turn is seen
        // before the thread sleeps. Further requests until then merge into this one.
        manager->turnRequested = true;
    }
    manager->wake.notify_all();
}

std::chrono::milliseconds ExpressionManager::untilNextTurn(bool timerRunning) const {
    if (timerRunning || DataClock::isManual()) return kShortestSleep;
    using std::chrono::milliseconds;
    const auto now = DataClock::steadyNow();
    const int64_t wallMs = DataClock::wallMillis();
    int64_t wait = kLongestSleep.count();
    std::lock_guard<std::mutex> lock(listMutex);
    for (const auto& e : expressions) {
        if (e->once || !e->hasText || !e->enabled) continue;
        if (e->hasCron && !e->cronValid) continue;   // never due
        // The period, compared as an unsigned number as the turn does.
        const auto due = e->lastRun + milliseconds(static_cast<uint32_t>(e->millis));
        int64_t w = std::chrono::duration_cast<milliseconds>(due - now).count();
        if (e->hasCron) {
            // nextRun is in seconds, and the bound keeps the multiplication by 1000 from
            // overflowing when there is no further run.
            const int64_t cronWait = e->nextRun >= std::numeric_limits<int64_t>::max() / 1000
                                         ? kLongestSleep.count()
                                         : e->nextRun * 1000 - wallMs;
            // Both conditions must hold, so the later one counts: with 200 ms left of the period
            // and 700 ms until the cron time, the wait is 700 ms.
            w = std::max(w, cronWait);
        }
        wait = std::min(wait, w);
        // The result cannot go below the shortest sleep, so the remaining expressions need no
        // look. Overdue ones give a negative wait, which the clamp raises to 10 ms.
        if (wait <= kShortestSleep.count()) break;
    }
    return milliseconds(std::clamp<int64_t>(wait, kShortestSleep.count(), kLongestSleep.count()));
}

int ExpressionManager::addExpression(const std::string& id, int millis, const std::string& cron,
                                     const std::string& text, const std::string& title,
                                     const std::string& description) {
    if (findExpression(id)) return -1;
    auto expr = std::make_shared<Expression>(id, millis, cron, text, title, description);
    int count;
    {
        std::lock_guard<std::mutex> lock(listMutex);
        expressions.push_back(expr);
        count = static_cast<int>(expressions.size());
    }
    if (auto system = DataManager::getInstance()->getSystemDataBlock())
        system->addData(expr->getExecutionTimeName(), DWORD, 1, 1, false, "", 1000, 1, "");
    if (id == kOnceId) {
        // A temporary expression with period 0 and no cron text is due at once, since 0 ms elapsed
        // is not less than 0, whatever schedule was passed in. The listed one serves lookups and
        // is skipped by turn().
        Expression first(id, 0, "", text, title, description);
        first.evaluate();
        // The copy-back is done here so that the results do not depend on the thread running.
        DataManager::getInstance()->updateDataFromVariables();
    }
    return count;
}

std::shared_ptr<Expression> ExpressionManager::findExpression(const std::string& id) const {
    std::lock_guard<std::mutex> lock(listMutex);
    for (const auto& e : expressions)
        if (e->getId() == id) return e;
    return nullptr;
}

std::vector<std::shared_ptr<Expression>> ExpressionManager::getExpressions() const {
    std::lock_guard<std::mutex> lock(listMutex);
    return expressions;
}

void ExpressionManager::start() {
    std::lock_guard<std::mutex> lock(mutex);
    stopped = false;
    // The thread can end early when isNeeded() is false; its handle then stays in threads until
    // stop() joins it.
    threads.emplace_back([this] { run(); });
}

void ExpressionManager::stop() {
    std::vector<std::thread> joining;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
        // The handles are taken out so that the join happens without the mutex, which run() needs
        // in order to see stopped; joining under it would deadlock.
        joining.swap(threads);
    }
    wake.notify_all();
    VLOG_DEBUG << "ExpressionManager:  waiting for closing Expression THREAD...";
    // A thread cannot join itself, so when stop() is called on the expression thread it is
    // detached and leaves its loop at the next check.
    for (auto& t : joining)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
        else if (t.joinable()) t.detach();
    VLOG_DEBUG << "ExpressionManager:  waiting for closing Expression THREAD DONE.";
}

bool ExpressionManager::isStopped() const {
    std::lock_guard<std::mutex> lock(mutex);
    return stopped;
}

void ExpressionManager::clear() {
    if (!isStopped()) stop();
    // Declared outside the inner block so that the expressions are destroyed after listMutex is
    // released: their destructor takes the expression lock, and turn() takes the two in the
    // opposite order.
    std::vector<std::shared_ptr<Expression>> old;
    {
        std::lock_guard<std::mutex> lock(listMutex);
        old.swap(expressions);
    }
}

bool ExpressionManager::isNeeded() const {
    if (ConfigManager::getInstance()->getTimersCount() > 0) return true;
    for (const auto& e : getExpressions())
        if (!e->once) return true;
    return false;
}

void ExpressionManager::runTurn() { turn(); }

bool ExpressionManager::turn() {
    auto data = DataManager::getInstance();
    auto system = data->getSystemDataBlock();
    auto now = DataClock::steadyNow();
    {
        // One hold of the expression lock for the evaluations and the copy-back of the
        // turn. The list changes only while the thread is stopped; holding its lock
        // keeps lookups from other threads consistent without copying the list.
        ExpressionLock elock(expressionMutex());
        std::lock_guard<std::mutex> lock(listMutex);
        for (const auto& e : expressions)
            if (!e->once) e->evaluateWith(system, now, true);
    }
    // Copying back before the write pass lets this turn's results reach the devices in the same
    // turn. Both locks are already released, so device writes do not hold up lookups.
    data->updateDataFromVariables();
    data->writeRegisters();
    if (auto timers = DeviceManager::getInstance()->getDevice("100")) return stepBuiltinTimers(timers);
    return false;
}

void ExpressionManager::run() {
    VLOG_INFO << "ExpressionManager checking initial requeriments...";
    auto timers = DeviceManager::getInstance()->getDevice("100");
    if (timers) timers->connect();
    if (!isNeeded()) {
        VLOG_INFO << "ExpressionManager is not needed to start, closing it";
        return;
    }
    VLOG_INFO << "ExpressionManager Starting Thread...";
    onExpressionThread = true;
    while (!isStopped()) {
        const bool timerRunning = turn();
        const auto sleep = untilNextTurn(timerRunning);
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait_for(lock, sleep, [this] { return stopped || turnRequested; });
        // Cleared before the next turn starts, so a change that arrives during that turn sets it
        // again and brings another one.
        turnRequested = false;
    }
    VLOG_INFO << "ExpressionManager Thread END";
    if (timers) timers->disconnect();
}

}  // namespace vexo
