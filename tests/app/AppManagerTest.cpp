#include "app/AppManager.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include "app/Settings.h"
#include <future>
#include <vector>

namespace vexo {
namespace {

// Records every call in order; queue "001" readiness and its time are scripted.
class FakeServices : public AppServices {
public:
    std::vector<std::string> calls;
    bool settingsOk = true;
    bool queueReady = true;
    std::string queueTime;

    bool loadSettings() override { calls.push_back("loadSettings"); return settingsOk; }
    void openQueues() override { calls.push_back("openQueues"); }
    bool mainQueueReady(std::string& t) override {
        calls.push_back("mainQueueReady");
        t = queueTime;
        return queueReady;
    }
    void startDevices() override { calls.push_back("startDevices"); }
    void writeDataBlocks() override { calls.push_back("writeDataBlocks"); }
    void tickDevices() override { calls.push_back("tickDevices"); }
    void readDataBlocks() override { calls.push_back("readDataBlocks"); }
    void updateMaintenances() override { calls.push_back("updateMaintenances"); }
    void stopExpressions() override { calls.push_back("stopExpressions"); }
    void stopDevices() override { calls.push_back("stopDevices"); }
    void closeQueues() override { calls.push_back("closeQueues"); }
};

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
