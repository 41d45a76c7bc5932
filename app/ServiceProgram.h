#pragma once
// The service program's entry.
//
//   vexoservice -install [NAME]   registers the service NAME ("tarvex" when none),
//                                 display name "NAME Windows Service"
//   vexoservice -remove [NAME]    deletes the registration (stops nothing)
//   vexoservice                   prints the usage and runs as the service "tarvex"
//
// Options start with "-" or "/" and are compared ignoring case; any other option
// does nothing. A first argument that is no option runs the service.
#include <ostream>
#include <string>
#include <vector>

#include "app/VexoService.h"
#include "platform/ServiceShell.h"

namespace vexo {

inline constexpr const char* kDefaultServiceName = "tarvex";

void InstallService(platform::ServiceShell& shell, const std::string& serviceName,
                    const std::string& displayName, unsigned long startType,
                    const std::vector<std::string>& dependencies, const std::string& account,
                    const std::string& password);
void UninstallService(platform::ServiceShell& shell, const std::string& serviceName);

// args: the arguments after the program name. Returns the process's exit status:
// 0 after an option or a clean stop, non-zero when the service could not run or its
// start-up failed.
int runServiceProgram(const std::vector<std::string>& args, platform::ServiceShell& shell, std::ostream& out,
                      VexoServiceOptions options = {});

}  // namespace vexo
