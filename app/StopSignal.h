#pragma once
// The stop request of a program entry. request() may be called from a signal
// handler (it only stores the signal number and writes one byte to a pipe); the
// main loop sleeps in waitFor(), which returns at once when a stop is requested.
#include <atomic>

namespace vexo {

class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // Async-signal-safe. The first request's number is kept.
    void request(int signalNumber);
    bool requested() const { return signal_.load() != 0; }
    int signalNumber() const { return signal_.load(); }
    // Sleeps up to `milliseconds` (0: no pause); true when a stop is requested.
    bool waitFor(int milliseconds);
    // Clears the request (tests).
    void reset();

private:
    std::atomic<int> signal_{0};
    int pipe_[2] = {-1, -1};
};

// Installs handlers for SIGINT and SIGTERM that call stop.request(signal).
// Returns false when a handler cannot be installed.
bool installStopHandlers(StopSignal& stop);

// Whether the stop signal the handlers were installed for has been requested (false
// without one): long work outside the main loop, such as reading a large settings
// file, checks it so that SIGINT ends the program from any state.
bool stopRequested();

}  // namespace vexo
