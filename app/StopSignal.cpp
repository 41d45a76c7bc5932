/*
 * Carries a stop request from a signal handler to a sleeping main loop through an atomic number
 * and a self-pipe. installStopHandlers publishes one object in g_stop, the handler calls request()
 * on it, and the byte written there wakes the poll in waitFor().
 */
#include "app/StopSignal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace vexo {

StopSignal::StopSignal() {
    // Non-blocking ends let request() return when the pipe is full and let reset() drain until
    // empty.
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
}

namespace {
std::atomic<StopSignal*> g_stop{nullptr};
}  // namespace

StopSignal::~StopSignal() {
    // A signal that comes later (a second Ctrl-C during the static teardown) must not
    // reach this object: its pipe descriptors are closed below and their numbers may
    // already belong to another file (a queue's database) by then.
    StopSignal* self = this;
    // Clears the pointer only if it still names this object; a later registration stays.
    g_stop.compare_exchange_strong(self, nullptr);
    if (pipe_[0] >= 0) ::close(pipe_[0]);
    if (pipe_[1] >= 0) ::close(pipe_[1]);
}

void StopSignal::request(int signalNumber) {
    int expected = 0;
    // Zero means no request, so signal 0 is stored as -1. The number is set before the write, so a
    // woken waiter sees it.
    signal_.compare_exchange_strong(expected, signalNumber == 0 ? -1 : signalNumber);
    if (pipe_[1] >= 0) {
        const char byte = 1;
        int saved = errno;
        (void)!::write(pipe_[1], &byte, 1);
        errno = saved;
    }
}

bool StopSignal::waitFor(int milliseconds) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 0);
    while (!requested()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) break;
        // Without a pipe the flag is checked at least every 50 ms: 120 ms left sleeps about 50,
        // 50, then 20.
        if (pipe_[0] < 0) {
            ::usleep(static_cast<useconds_t>(std::min<long long>(left, 50) * 1000));
            continue;
        }
        pollfd p{pipe_[0], POLLIN, 0};
        (void)::poll(&p, 1, static_cast<int>(left));
    }
    return requested();
}

void StopSignal::reset() {
    signal_.store(0);
    if (pipe_[0] >= 0) {
        char buf[64];
        while (::read(pipe_[0], buf, sizeof buf) > 0) {
        }
    }
}

namespace {
extern "C" void onStopSignal(int n) {
    if (StopSignal* s = g_stop.load()) s->request(n);
}
}  // namespace

bool stopRequested() {
    const StopSignal* s = g_stop.load();
    return s && s->requested();
}

bool installStopHandlers(StopSignal& stop) {
    // Published before the handlers go in, so the first signal already finds its target.
    g_stop.store(&stop);
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &sa, nullptr) == 0 && ::sigaction(SIGTERM, &sa, nullptr) == 0;
}

}  // namespace vexo
