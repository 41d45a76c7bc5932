/*
 * Runs work items on joinable threads and records service-manager calls in memory, with control
 * requests posted by the caller instead of the system. One mutex guards the recorded lists, the
 * control queue and the counters. A single condition variable serves both waitControl and
 * waitForEvents, so its wake-ups use notify_all and each waiter checks its own condition again.
 * Work threads sit behind a separate mutex, which lets a running item record calls while another
 * thread is joining it.
 */
#include "platform/ServiceShell.h"

#include <system_error>


namespace vexo::platform {

bool WorkThreads::start(std::function<void()> work, unsigned long& error) {
    error = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        threads_.emplace_back(std::move(work));
    } catch (const std::system_error& e) {
        // The failed emplace_back leaves the vector as it was, so join() never meets a half-made
        // entry.
        error = static_cast<unsigned long>(e.code().value());
        return false;
    }
    return true;
}

void WorkThreads::join() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The threads are taken out under the lock but joined after it is released, so a work item
        // that calls start() cannot deadlock with the join. A thread added after the swap is left
        // for the next join().
        threads.swap(threads_);
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

// Work items may still call this shell, so they have to end while its mutex and lists exist.
RecordingServiceShell::~RecordingServiceShell() { joinWork(); }

void RecordingServiceShell::install(const ServiceInstallRequest& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    installs_.push_back(request);
}

void RecordingServiceShell::remove(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    removes_.push_back(name);
}

bool RecordingServiceShell::startDispatcher(const std::string& name, unsigned long& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    dispatchers_.push_back(name);
    // The attempt is recorded even when it is set to fail; 0 stands for success.
    error = dispatcherError_;
    return dispatcherError_ == 0;
}

unsigned long RecordingServiceShell::waitControl() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !controls_.empty() || reports_ != reportsSeen_; });
    // Queued controls go before reports. With control 1 queued and two new reports, the first call
    // returns 1, the second returns 0 and the third blocks.
    if (!controls_.empty()) {
        unsigned long code = controls_.front();
        controls_.pop_front();
        return code;
    }
    // Catching up to the current count folds several reports into one wake-up.
    reportsSeen_ = reports_;
    return 0;
}

void RecordingServiceShell::reportStatus(const std::string&, const ServiceStatus& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_.push_back(status);
    ++reports_;
    changed_.notify_all();
}

void RecordingServiceShell::notifyReady() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++ready_;
    changed_.notify_all();
}

void RecordingServiceShell::logEvent(const std::string& source, const std::string& message,
                                     ServiceEventType type) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({source, message, type});
    changed_.notify_all();
}

bool RecordingServiceShell::submitWork(std::function<void()> work, unsigned long& error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        error = workError_;
        // A preset error refuses the work before a thread exists, and the work is never run.
        if (workError_ != 0) return false;
    }
    return work_.start(std::move(work), error);
}

void RecordingServiceShell::joinWork() { work_.join(); }

void RecordingServiceShell::postControl(unsigned long code) {
    std::lock_guard<std::mutex> lock(mutex_);
    controls_.push_back(code);
    changed_.notify_all();
}

std::vector<ServiceInstallRequest> RecordingServiceShell::installs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return installs_;
}

std::vector<std::string> RecordingServiceShell::removes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return removes_;
}

std::vector<std::string> RecordingServiceShell::dispatchers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dispatchers_;
}

std::vector<ServiceStatus> RecordingServiceShell::statuses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_;
}

std::vector<RecordingServiceShell::Event> RecordingServiceShell::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<std::string> RecordingServiceShell::eventMessages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.message);
    return out;
}

int RecordingServiceShell::readyCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ready_;
}

void RecordingServiceShell::waitForEvents(
    const std::function<bool(const std::vector<std::string>&)>& done) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate runs with mutex_ held, so it must not call this shell's locking methods. It is
    // tried before the first sleep, so a condition already met returns at once; there is no
    // timeout.
    changed_.wait(lock, [&] {
        std::vector<std::string> messages;
        for (const auto& e : events_) messages.push_back(e.message);
        return done(messages);
    });
}

}  // namespace vexo::platform
