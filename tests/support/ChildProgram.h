#pragma once
// One of the built programs run as a child process from a directory of the test's
// (the programs read settings.xml from their own directory): standard output and
// error go to "<dir>/out.txt"; the child is killed when the object goes.
//
// Typical use (settings from support/ProcessSettings.h):
//
//     TempDir dir;
//     ProcessSettings settings;
//     settings.write(dir.file("settings.xml"));
//     ChildProgram vexo(VEXO_BINARY_DIR "/vexo", dir.path());
//     ASSERT_TRUE(vexo.ok());
//     ASSERT_TRUE(vexo.start({}, {{"TARVEX_LOG_FILE", dir.file("log.txt")}}));
//     ASSERT_TRUE(vexo.waitUntil([&] { return ...; })) << vexo.output();
//     vexo.signal(SIGINT);
//     EXPECT_EQ(vexo.waitExit(), 2) << vexo.output();
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/FileText.h"

extern char** environ;

namespace vexo::test {

// Links (or copies) the built program `built` into `dir`; its path there, "" on failure.
inline std::string placeProgram(const std::string& built, const std::string& dir) {
    const std::string path = dir + "/" + std::filesystem::path(built).filename().string();
    std::error_code ec;
    std::filesystem::create_hard_link(built, path, ec);
    if (ec) std::filesystem::copy_file(built, path, ec);
    return ec ? "" : path;
}

class ChildProgram {
public:
    struct Options {
        bool appendOutput = false;  // each start adds to out.txt instead of replacing it
        bool errorsApart = false;   // standard error to "<dir>/err.txt" instead of out.txt
        bool runInPlace = false;    // run `built` where it is (a shell, say), not a link in `dir`
    };

    // Links (or copies) the built program `built` into `dir`.
    ChildProgram(const std::string& built, std::string dir) : ChildProgram(built, std::move(dir), Options{}) {}
    ChildProgram(const std::string& built, std::string dir, Options options)
        : dir_(std::move(dir)), options_(options) {
        path_ = options_.runInPlace ? built : placeProgram(built, dir_);
        ok_ = !path_.empty();
    }
    ~ChildProgram() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }

    // Starts the program with the arguments, in its directory, with this process's
    // environment plus `environment` (which wins).
    bool start(const std::vector<std::string>& args = {}, const std::map<std::string, std::string>& environment = {}) {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            auto eq = entry.find('=');
            if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (const auto& [k, v] : environment) env[k] = v;
        std::vector<std::string> envText, argText{path_};
        for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
        argText.insert(argText.end(), args.begin(), args.end());
        std::vector<char*> envp, argv;
        for (auto& e : envText) envp.push_back(e.data());
        for (auto& a : argText) argv.push_back(a.data());
        envp.push_back(nullptr);
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const int mode = O_WRONLY | O_CREAT | (options_.appendOutput ? O_APPEND : O_TRUNC);
        posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/out.txt").c_str(), mode, 0600);
        if (options_.errorsApart)
            posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/err.txt").c_str(), mode, 0600);
        else
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
        const int rc = ::posix_spawn(&pid_, path_.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }

    // Sends the signal to the running child; false when there is none (or kill failed).
    bool signal(int number) { return pid_ > 0 && ::kill(pid_, number) == 0; }

    // True while the child runs (an ended child is reaped here).
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            status_ = status;
            return false;
        }
        return true;
    }

    // Exit status, or 1000 + the signal that ended it.
    int waitExit() {
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            status_ = status;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 1000 + WTERMSIG(status_);
    }

    // Polls until the condition holds or the child has ended; the condition's result.
    bool waitUntil(const std::function<bool()>& condition) {
        for (;;) {
            if (condition()) return true;
            if (!running()) return condition();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // What the child wrote (out.txt), and with `errorsApart` its standard error (err.txt).
    std::string output() const { return fileText(dir_ + "/out.txt"); }
    std::string errors() const { return fileText(dir_ + "/err.txt"); }

private:
    std::string dir_;
    Options options_;
    std::string path_;
    bool ok_ = false;
    pid_t pid_ = -1;
    int status_ = 0;
};

}  // namespace vexo::test
