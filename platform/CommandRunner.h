#pragma once
// Every shell command of the gateway (restart, power-off, network, Wi-Fi, VPN, and
// the readers of command output) goes through one runner. The library's default
// runner executes nothing: it records the command and answers with canned output,
// so no test can ever restart the host or change its network. Only the program
// entries install the real runner (useShellCommandRunner()).
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexo::platform {

struct CommandResult {
    int status = 0;      // exit status of the command, -1 when it could not run
    std::string output;  // what it wrote to standard output
};

class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // Runs the command line through the shell and returns its exit status.
    virtual int run(const std::string& command) = 0;
    // Runs the command line through the shell and returns its output.
    virtual CommandResult capture(const std::string& command) = 0;
};

// Runs commands with /bin/sh -c. Callers quote every outside word with shellQuote().
class ShellCommandRunner : public CommandRunner {
public:
    int run(const std::string& command) override;
    CommandResult capture(const std::string& command) override;
};

// Records commands and executes nothing; output can be scripted per command line.
class RecordingCommandRunner : public CommandRunner {
public:
    int run(const std::string& command) override;
    CommandResult capture(const std::string& command) override;

    void setResult(const std::string& command, CommandResult result);
    std::vector<std::string> commands() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> commands_;
    std::map<std::string, CommandResult> results_;
};

// The process-wide runner (a RecordingCommandRunner until a program entry replaces it).
// The reference stays valid for ever: each call goes to the runner installed when the
// call starts, which lives at least until that call returns, even when
// setCommandRunner replaces it meanwhile.
CommandRunner& commandRunner();
void setCommandRunner(std::shared_ptr<CommandRunner> runner);
void useShellCommandRunner();

// Quotes one word for /bin/sh so that no character in it has a meaning to the shell.
std::string shellQuote(const std::string& word);

}  // namespace vexo::platform
