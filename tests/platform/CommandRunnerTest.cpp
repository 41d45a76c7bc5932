#include "platform/CommandRunner.h"

#include <gtest/gtest.h>

namespace vp = vexo::platform;

TEST(CommandRunner, DefaultRunnerRecordsAndExecutesNothing) {
    auto recorder = std::make_shared<vp::RecordingCommandRunner>();
    vp::setCommandRunner(recorder);
    recorder->setResult("ps", {0, "vpnserver\n"});
    EXPECT_EQ(vp::commandRunner().run("shutdown -r now"), 0);
    EXPECT_EQ(vp::commandRunner().capture("ps").output, "vpnserver\n");
    EXPECT_EQ(recorder->commands(), (std::vector<std::string>{"shutdown -r now", "ps"}));
}

TEST(CommandRunner, ShellRunnerReturnsOutputAndStatus) {
    vp::ShellCommandRunner shell;
    EXPECT_EQ(shell.capture("printf 'a b'").output, "a b");
    EXPECT_EQ(shell.run("exit 3"), 3);
}

TEST(CommandRunner, QuotedWordsReachTheCommandUnchanged) {
    vp::ShellCommandRunner shell;
    for (std::string word : {std::string("plain"), std::string("it's; rm -rf / $(id) `x` \"q\""),
                             std::string(""), std::string("a\nb")}) {
        EXPECT_EQ(shell.capture("printf '%s' " + vp::shellQuote(word)).output, word);
    }
}
