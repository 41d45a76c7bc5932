#pragma once
// The console program: start-up sequence, main loop and orderly stop.
//
// Start-up, in this order: stop handlers (SIGINT, SIGTERM), random seed, "C" locale,
// AppManager with its I/O thread, log file opened and emptied, settings loaded,
// INIT_SLEEP, AppManager::initDevices; then the main loop (runCycle, then LOOP_SLEEP
// read afresh on every pass).
//
// A signal is never acted on inside its handler: the handler only records it, and
// the main thread then logs "Interrupt signal (<n>) received.", stops the devices
// and queues, stops and joins the I/O thread, closes the log and returns n.
// A failed settings load logs "Error loading settings file" and returns -1 after the
// same orderly stop; a failed initDevices returns -1 without a line of its own.
namespace vexo {

class StopSignal;

int runConsoleProgram(StopSignal& stop);

}  // namespace vexo
