#include "app/AppManager.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include "FakeAppServices.h"
#include "app/Settings.h"
#include <future>
#include <vector>

namespace vexo {
namespace {

using FakeServices = test::FakeAppServices;
using Calls = std::vector<std::string>;

TEST(AppManager, InitDevicesRunsItsStepsInOrderAndKeepsTheQueueTime) {
    auto fake = std::make_shared<FakeServices>();
    fake->queueTime = "20231114T221320.007";
    AppManager app(fake);
    EXPECT_EQ(app.getStartupQueueTime(), "");
    EXPECT_TRUE(app.initDevices(true));
    EXPECT_EQ(fake->calls, (Calls{"openQueues", "mainQueueReady", "startDevices", "writeDataBlocks"}));
    EXPECT_EQ(app.getStartupQueueTime(), "20231114T221320.007");

    // A second run (received configuration) replaces the time, also with an empty one.
    fake->queueTime = "";
    EXPECT_TRUE(app.initDevices(false));
    EXPECT_EQ(app.getStartupQueueTime(), "");
}

TEST(AppManager, InitDevicesStopsWhenQueue001IsMissingOrClosed) {
    auto fake = std::make_shared<FakeServices>();
    fake->queueReady = false;
    fake->queueTime = "ignored";
    AppManager app(fake);
    EXPECT_FALSE(app.initDevices(true));
    EXPECT_EQ(fake->calls, (Calls{"openQueues", "mainQueueReady"}));
    EXPECT_EQ(app.getStartupQueueTime(), "");
    // The queues opened so far are still closed by the stop.
    app.shutdown();
    EXPECT_EQ(fake->calls.back(), "closeQueues");
}

TEST(AppManager, CycleAndShutdownOrder) {
    auto fake = std::make_shared<FakeServices>();
    AppManager app(fake);
    app.runCycle();
    EXPECT_EQ(fake->calls, (Calls{"tickDevices", "readDataBlocks", "updateMaintenances"}));

    // While a received configuration is applied, only the devices are ticked.
    fake->calls.clear();
    ASSERT_TRUE(ConfigurationGate::instance().close(std::chrono::milliseconds(0)));
    app.runCycle();
    ConfigurationGate::instance().open();
    EXPECT_EQ(fake->calls, (Calls{"tickDevices"}));

    // The expression thread writes to the devices: it stops first.
    fake->calls.clear();
    app.shutdown();
    EXPECT_EQ(fake->calls, (Calls{"stopExpressions", "stopDevices", "closeQueues"}));
}

TEST(AppManager, IoThreadRunsPostedWorkUntilStopped) {
    AppManager app(std::make_shared<FakeServices>());
    app.startIoThread();
    EXPECT_TRUE(app.isIoThreadRunning());
    std::promise<std::thread::id> ran;
    asio::post(app.getIoContext(), [&] { ran.set_value(std::this_thread::get_id()); });
    EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());

    // A handler that throws does not end the I/O thread.
    asio::post(app.getIoContext(), [] { throw std::runtime_error("boom"); });
    std::promise<void> after;
    asio::post(app.getIoContext(), [&] { after.set_value(); });
    after.get_future().get();

    app.stopIoThread();
    EXPECT_FALSE(app.isIoThreadRunning());
    app.stopIoThread();
}

}  // namespace
}  // namespace vexo
