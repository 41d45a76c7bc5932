#include "app/StopSignal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <thread>

namespace vexo {
namespace {

TEST(StopSignal, RequestWakesTheWaiterAndKeepsTheFirstNumber) {
    StopSignal stop;
    EXPECT_FALSE(stop.waitFor(0));
    std::thread t([&] { stop.request(2); });
    EXPECT_TRUE(stop.waitFor(60 * 60 * 1000));  // returns on the request, not after an hour
    t.join();
    stop.request(15);
    EXPECT_EQ(stop.signalNumber(), 2);
    stop.reset();
    EXPECT_FALSE(stop.requested());
}

TEST(StopSignal, SigintIsRecordedByTheHandlerNotActedOn) {
    StopSignal stop;
    ASSERT_TRUE(installStopHandlers(stop));
    ::raise(SIGINT);
    EXPECT_TRUE(stop.waitFor(60 * 60 * 1000));
    EXPECT_EQ(stop.signalNumber(), 2);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
}

// Ctrl-C pressed again once the program's stop signal is gone (static teardown): the
// handler reaches no freed object and writes into no descriptor that now belongs to
// another file.
TEST(StopSignal, ASignalAfterTheStopSignalIsGoneReachesNothing) {
    auto stop = std::make_unique<StopSignal>();
    ASSERT_TRUE(installStopHandlers(*stop));
    stop.reset();
    int reused[2];
    ASSERT_EQ(::pipe2(reused, O_NONBLOCK), 0);  // most likely takes the freed numbers
    ::raise(SIGINT);
    char byte;
    EXPECT_EQ(::read(reused[0], &byte, 1), -1);
    ::close(reused[0]);
    ::close(reused[1]);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
}

}  // namespace
}  // namespace vexo
