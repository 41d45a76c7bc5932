/*
 * Covers the process-wide command runner and its two implementations: a recorder that logs
 * commands and answers with preset results, and a shell runner that really executes them. Code
 * reaches the current runner through commandRunner(), and setCommandRunner() swaps it, so the last
 * test checks who keeps a runner alive across a swap.
 */
#include "platform/CommandRunner.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vp = vexo::platform;

TEST(CommandRunner, DefaultRunnerRecordsAndExecutesNothing) {
    auto recorder = std::make_shared<vp::RecordingCommandRunner>();
    vp::setCommandRunner(recorder);
    // A result is preset for "ps" alone; the shutdown command has none and still returns 0.
    recorder->setResult("ps", {0, "vpnserver\n"});
    EXPECT_EQ(vp::commandRunner().run("shutdown -r now"), 0);
    EXPECT_EQ(vp::commandRunner().capture("ps").output, "vpnserver\n");
    EXPECT_EQ(recorder->commands(), (std::vector<std::string>{"shutdown -r now", "ps"}));
}

TEST(CommandRunner, ShellRunnerReturnsOutputAndStatus) {
    vp::ShellCommandRunner shell;
    EXPECT_EQ(shell.capture("printf 'a b'").output, "a b");
    // The caller gets the exit code itself, 3, not the raw wait status, in which it would be 3 *
    // 256.
    EXPECT_EQ(shell.run("exit 3"), 3);
}

TEST(CommandRunner, QuotedWordsReachTheCommandUnchanged) {
    vp::ShellCommandRunner shell;
    // The words hold what a shell would otherwise interpret: a single quote, a semicolon,
    // substitutions and a newline. The empty word must still arrive as an argument.
    for (std::string word : {std::string("plain"), std::string("it's; rm -rf / $(id) `x` \"q\""),
                             std::string(""), std::string("a\nb")}) {
        EXPECT_EQ(shell.capture("printf '%s' " + vp::shellQuote(word)).output, word);
    }
}

// A runner replaced while one of its commands is still running (a test swapping
// runners while the VPN thread runs "vpnserver start") stays alive until that
// command returns, and is freed afterwards.
TEST(CommandRunner, ReplacedRunnerLivesUntilItsRunningCommandReturns) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool entered = false, released = false;
    } gate;
    class BlockingRunner : public vp::CommandRunner {
    public:
        explicit BlockingRunner(Gate& g) : gate_(g) {}
        int run(const std::string& command) override {
            {
                std::unique_lock<std::mutex> lock(gate_.mutex);
                gate_.entered = true;
                gate_.cv.notify_all();
                gate_.cv.wait(lock, [&] { return gate_.released; });
            }
            last_ = command;  // touches the runner after the replacement
            return static_cast<int>(last_.size());
        }
        vp::CommandResult capture(const std::string& command) override { return {run(command), ""}; }

    private:
        Gate& gate_;
        std::string last_;
    };

    auto blocking = std::make_shared<BlockingRunner>(gate);
    std::weak_ptr<BlockingRunner> watch = blocking;
    // Moving the pointer leaves the test with a weak_ptr alone, so watch expires as soon as the
    // runner's last real owner lets go.
    vp::setCommandRunner(std::move(blocking));
    int status = -1;
    std::thread worker([&] { status = vp::commandRunner().run("vpnserver start"); });
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        // Swapping before the worker is inside run() would miss the case under test.
        gate.cv.wait(lock, [&] { return gate.entered; });
    }
    auto recorder = std::make_shared<vp::RecordingCommandRunner>();
    vp::setCommandRunner(recorder);
    EXPECT_FALSE(watch.expired());  // still running its command
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.released = true;
    }
    gate.cv.notify_all();
    worker.join();
    // "vpnserver start" has 15 characters, and run() returns the length of the copy stored in its
    // own member.
    EXPECT_EQ(status, 15);
    EXPECT_TRUE(watch.expired());
    vp::commandRunner().run("vpnserver stop");
    EXPECT_EQ(recorder->commands(), std::vector<std::string>{"vpnserver stop"});
    vp::setCommandRunner(nullptr);
}
