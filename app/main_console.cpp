// vexo: the console program of the gateway. Runs until it is interrupted.
#include <cstdlib>
#include <string>

#include "app/ConsoleProgram.h"
#include "app/StopSignal.h"
#include "platform/CommandRunner.h"

int main() {
    // Only the program entries run real shell commands. VEXO_COMMAND_RUNNER=record
    // keeps the recording runner (process tests).
    const char* runner = std::getenv("VEXO_COMMAND_RUNNER");
    if (!runner || std::string(runner) != "record") vexo::platform::useShellCommandRunner();
    static vexo::StopSignal stop;
    return vexo::runConsoleProgram(stop);
}
