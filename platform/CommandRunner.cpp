#include "platform/CommandRunner.h"

#include <sys/wait.h>

#include <array>
#include <atomic>
#include <cstdio>

namespace vexo::platform {

namespace {

std::mutex g_runnerMutex;
std::shared_ptr<CommandRunner> g_runner;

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
    std::lock_guard<std::mutex> lock(g_runnerMutex);
    if (!g_runner) g_runner = std::make_shared<RecordingCommandRunner>();
    return *g_runner;
}

void setCommandRunner(std::shared_ptr<CommandRunner> runner) {
    std::lock_guard<std::mutex> lock(g_runnerMutex);
    g_runner = std::move(runner);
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
