/*
 * Counts running minutes or start events for one counter, then stores and reports the result.
 * update() drives it: it copies the expression inputs, handles a reset edge, counts according to
 * the type, and finally decides whether a report is due. Changes made by counting or resetting
 * pass through addLocked() or resetLocked(), which expect the counter mutex to be held already and
 * take the expression lock only briefly. Variables are bound in a separate call after
 * construction, and the destructor unbinds them.
 */
#include "data/Maintenance.h"

#include "core/Log.h"
#include "data/ExpressionEngine.h"
#include "link/CommandWsMaintenanceInfo.h"
#include "link/CommandWsMaintenanceSetDataOK.h"
#include "link/QueueManager.h"

namespace vexo {

namespace {

std::shared_ptr<IQueue> mainQueue() { return QueueManager::getInstance()->getQueue("001"); }

}  // namespace

// Taking the current time as the last report makes the first report from update() wait a full
// timeout.
Maintenance::Maintenance(const std::string& id, int type, double target, int timeout, NowFunction now)
    : name(id), type(type), timeout(timeout), clock(std::move(now)), target(target) {
    lastSentTime = this->now();
    minuteStart = lastSentTime;
}

Maintenance::~Maintenance() { unregisterVariables(); }

void Maintenance::registerVariables() {
    struct Var {
        const char* suffix;
        double* field;
    };
    const Var vars[] = {{".ACTUAL", &actual}, {".INC", &increment}, {".TARGET", &target},
                        {".START", &start}, {".RESET", &resetRequest}};
    for (const auto& v : vars) {
        if (v.field == &increment && type != TYPE_EVENT) continue;
        const std::string var = variableName(name, v.suffix);
        VLOG_INFO << "Registering variable maintenance: " << var;
        SymbolTable::addVariable(var, *v.field);  // a refused name is skipped
    }
    // The flag is set after the loop, without holding the mutex during the symbol table calls.
    std::lock_guard lock(mutex);
    variablesRegistered = true;
}

void Maintenance::unregisterVariables() {
    {
        std::lock_guard lock(mutex);
        if (!variablesRegistered) return;
        // Clearing the flag under the mutex lets one caller do the removal; a second call, such as
        // the destructor's after an explicit one, returns early.
        variablesRegistered = false;
    }
    SymbolTable::removeVariableBoundTo(variableName(name, ".ACTUAL"), &actual);
    SymbolTable::removeVariableBoundTo(variableName(name, ".INC"), &increment);
    SymbolTable::removeVariableBoundTo(variableName(name, ".TARGET"), &target);
    SymbolTable::removeVariableBoundTo(variableName(name, ".START"), &start);
    SymbolTable::removeVariableBoundTo(variableName(name, ".RESET"), &resetRequest);
}

void Maintenance::update() {
    const TimePoint t = now();
    double in;
    double req;
    double inc;
    std::lock_guard lock(mutex);
    {
        // The three inputs are copied together so the whole step works on one consistent set. The
        // lock ends with this block because resetLocked() and addLocked() take it again.
        ExpressionLock expr(expressionMutex());
        in = start;
        req = resetRequest;
        inc = increment;
    }

    // A reset request acts once, when it turns non-zero.
    const bool requested = req != 0.0;
    if (requested && !resetSeen) resetLocked();
    // RESET held at 1 for three passes resets once; a pass must see it at zero before it can act
    // again.
    resetSeen = requested;

    const bool on = in == 1.0;
    if (type == TYPE_TIME) {
        // Here running still holds the previous step's state. With 50 s carried and 15 s since the
        // last step, carried becomes 65 s: one minute is added and 5 s remain.
        if (running) {
            // The time since the last step counts, including the step that
            // sees the stop; what is not yet a whole minute is kept for the
            // next run.
            carried += t - minuteStart;
            const auto minutes = carried / std::chrono::minutes(1);
            if (minutes >= 1) {
                carried -= std::chrono::minutes(minutes);
                addLocked(static_cast<double>(minutes));
            }
        }
        // Moves on even while stopped, so idle time is not counted at the next start.
        minuteStart = t;
        running = on;
    } else if (type == TYPE_EVENT) {
        if (on) {
            // Only the change from off to on counts; START staying at 1.0 adds nothing more.
            if (!running) {
                running = true;
                addLocked(inc);
            }
        } else {
            running = false;
        }
    }

    // Whole seconds, truncated: with a timeout of 60, 59.9 s gives 59 and no report yet.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t - lastSentTime).count();
    double value;
    {
        ExpressionLock expr(expressionMutex());
        value = actual;
    }
    if (seconds >= timeout && value != lastSent) notifyLocked();
}

void Maintenance::addLocked(double delta) {
    double value;
    {
        ExpressionLock expr(expressionMutex());
        actual += delta;
        value = actual;
    }
    // Saved after the expression lock is released, using the copy taken with the change.
    save(value);
}

void Maintenance::reset() {
    std::lock_guard lock(mutex);
    resetLocked();
}

// Discards the partial minute too, so the next minute is counted from zero. The last sent value
// stays, so update() still reports the 0 after the timeout if it differs.
void Maintenance::resetLocked() {
    {
        ExpressionLock expr(expressionMutex());
        actual = 0.0;
    }
    carried = Clock::duration{0};
    if (running) minuteStart = now();
    save(0.0);
    if (auto queue = mainQueue()) queue->enqueue(CommandWsMaintenanceSetDataOK(name).getMessage());
}

void Maintenance::notify() {
    std::lock_guard lock(mutex);
    notifyLocked();
}

void Maintenance::notifyLocked() {
    double value;
    {
        ExpressionLock expr(expressionMutex());
        value = actual;
    }
    if (auto queue = mainQueue()) queue->enqueue(CommandWsMaintenanceInfo(name, value).getMessage());
    lastSentTime = now();
    lastSent = value;
}

// Neither stores nor reports, so loading a value does not write it back.
void Maintenance::setValue(double value) {
    std::lock_guard lock(mutex);
    ExpressionLock expr(expressionMutex());
    actual = value;
}

void Maintenance::save(double value) {
    if (auto queue = mainQueue()) queue->saveMaintenance(name, value);
}

double Maintenance::getValue() const {
    std::lock_guard lock(mutex);
    ExpressionLock expr(expressionMutex());
    return actual;
}

double Maintenance::getTarget() const {
    std::lock_guard lock(mutex);
    ExpressionLock expr(expressionMutex());
    return target;
}

double Maintenance::getIncrement() const {
    std::lock_guard lock(mutex);
    ExpressionLock expr(expressionMutex());
    return increment;
}

double Maintenance::getLastSent() const {
    std::lock_guard lock(mutex);
    return lastSent;
}

bool Maintenance::isRunning() const {
    std::lock_guard lock(mutex);
    return running;
}

// Takes only the expression lock; the next update() acts on the input.
void Maintenance::setStart(double value) {
    ExpressionLock expr(expressionMutex());
    start = value;
}

void Maintenance::setReset(double value) {
    ExpressionLock expr(expressionMutex());
    resetRequest = value;
}

void Maintenance::setIncrement(double value) {
    ExpressionLock expr(expressionMutex());
    increment = value;
}

}  // namespace vexo
