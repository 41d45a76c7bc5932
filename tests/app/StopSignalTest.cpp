#include "app/StopSignal.h"

#include <gtest/gtest.h>

#include <signal.h>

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

}  // namespace
}  // namespace vexo
