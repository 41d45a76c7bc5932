// vexoservice: the gateway as a system service (see app/ServiceProgram.h).
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/ServiceProgram.h"
#include "platform/CommandRunner.h"
#include "platform/LinuxServiceShell.h"

int main(int argc, char** argv) {
    // Only the program entries run real shell commands. VEXO_COMMAND_RUNNER=record
    // keeps the recording runner (process tests).
    const char* runner = std::getenv("VEXO_COMMAND_RUNNER");
    if (!runner || std::string(runner) != "record") vexo::platform::useShellCommandRunner();
    vexo::platform::LinuxServiceShell shell;
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return vexo::runServiceProgram(args, shell, std::cout);
}
