#include "platform/CommandRunner.h"

#include <sys/wait.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <utility>

namespace vexo::platform {

namespace {

// The installed runner. Never destroyed by the static teardown: a thread that is
// still ending may run a command after main has returned.
struct Installed {
    std::mutex mutex;
    std::shared_ptr<CommandRunner> runner;
};
Installed& installed() {
    static auto* i = new Installed;
    return *i;
}

std::shared_ptr<CommandRunner> currentRunner() {
    auto& i = installed();
    std::lock_guard<std::mutex> lock(i.mutex);
    if (!i.runner) i.runner = std::make_shared<RecordingCommandRunner>();
    return i.runner;
}

// What commandRunner() hands out. Each call holds the runner installed when it
// starts until it returns, so replacing the runner meanwhile (tests do, while the
// VPN or Wi-Fi threads may be running a command) never frees one that is in use.
class CurrentRunner : public CommandRunner {
public:
    int run(const std::string& command) override { return currentRunner()->run(command); }
    CommandResult capture(const std::string& command) override {
        return currentRunner()->capture(command);
    }
};

int exitStatus(int raw) {
    if (raw == -1) return -1;
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    return -1;
}

}  // namespace

int ShellCommandRunner::run(const std::string& command) {
    return exitStatus(std::system(command.c_str()));
}

CommandResult ShellCommandRunner::capture(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        result.status = -1;
        return result;
    }
    std::array<char, 4096> buffer{};
    size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        result.output.append(buffer.data(), n);
    }
    result.status = exitStatus(::pclose(pipe));
    return result;
}

int RecordingCommandRunner::run(const std::string& command) {
    return capture(command).status;
}

CommandResult RecordingCommandRunner::capture(const std::string& command) {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.push_back(command);
    auto it = results_.find(command);
    return it == results_.end() ? CommandResult{} : it->second;
}

void RecordingCommandRunner::setResult(const std::string& command, CommandResult result) {
    std::lock_guard<std::mutex> lock(mutex_);
    results_[command] = std::move(result);
}

std::vector<std::string> RecordingCommandRunner::commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

void RecordingCommandRunner::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.clear();
    results_.clear();
}

CommandRunner& commandRunner() {
    static auto* current = new CurrentRunner;
    return *current;
}

void setCommandRunner(std::shared_ptr<CommandRunner> runner) {
    std::shared_ptr<CommandRunner> previous;
    {
        auto& i = installed();
        std::lock_guard<std::mutex> lock(i.mutex);
        previous = std::exchange(i.runner, std::move(runner));
    }
    // `previous` goes here, outside the lock, unless a call still holds it.
}

void useShellCommandRunner() { setCommandRunner(std::make_shared<ShellCommandRunner>()); }

std::string shellQuote(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    quoted += "'";
    return quoted;
}

}  // namespace vexo::platform
