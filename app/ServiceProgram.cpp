/*
 * Decides from the first argument whether to manage a service registration or to run as the
 * service. An option is handled through the shell and ends the process with 0; otherwise the
 * service object is built, run until it stops, and its last state becomes the exit status.
 */
#include "app/ServiceProgram.h"

#include <cstdio>


namespace vexo {

void InstallService(platform::ServiceShell& shell, const std::string& serviceName,
                    const std::string& displayName, unsigned long startType,
                    const std::vector<std::string>& dependencies, const std::string& account,
                    const std::string& password) {
    platform::ServiceInstallRequest request;
    request.name = serviceName;
    request.displayName = displayName;
    request.startType = startType;
    request.dependencies = dependencies;
    request.account = account;
    request.password = password;
    shell.install(request);
}

void UninstallService(platform::ServiceShell& shell, const std::string& serviceName) { shell.remove(serviceName); }

namespace {

// Folds ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

int runServiceProgram(const std::vector<std::string>& args, platform::ServiceShell& shell, std::ostream& out,
                      VexoServiceOptions options) {
    std::string name = kDefaultServiceName;
    // The emptiness tests must come first, as they guard the index. One leading character is
    // removed, so "/INSTALL" matches "install", while "--install" becomes "-install", matches
    // nothing and still returns 0.
    if (!args.empty() && !args[0].empty() && (args[0][0] == '-' || args[0][0] == '/')) {
        const std::string option = lower(args[0].substr(1));
        if (option == "install") {
            if (args.size() > 1) name = args[1];
            InstallService(shell, name, name + " Windows Service", platform::kServiceDemandStart, {},
                           "NT AUTHORITY\\LocalService", "");
        } else if (option == "remove") {
            UninstallService(shell, args.size() > 1 ? args[1] : name);
        }
        out.flush();
        return 0;
    }

    out << "Parameters:\n"
        << " -install <servicename> to install the tarvex service.\n"
        << " -remove <servicename> to remove the tarvex service.\n";
    // Flushed now because runAsService blocks until the service has ended.
    out.flush();
    CVEXOService service(shell, kDefaultServiceName, true, true, false, std::move(options));
    unsigned long error = 0;
    if (!CServiceBase::runAsService(service, error)) {
        char text[80];
        // The text needs 47 bytes with eight hex digits and 55 with sixteen, so it fits even where
        // unsigned long has 64 bits.
        std::snprintf(text, sizeof text, "tarvex service failed to run w/err 0x%08lx\n", error);
        out << text;
        out.flush();
        return 1;
    }
    return service.exitStatus();
}

}  // namespace vexo
