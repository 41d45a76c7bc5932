/*
 * Drives a RecordingDevice and reads back what it leaves in the main queue: a DEVSTAT message per
 * connection state, and DEBUG messages held to one per six seconds. MainQueue supplies the queue
 * the device looks up, and fields() splits a message so that the tests can compare it by position.
 * Without that queue the same calls have to do nothing.
 */
#include "machines/IDevice.h"

#include <gtest/gtest.h>

#include "DeviceTestSupport.h"
#include "FakeDevices.h"
#include "support/LogCapture.h"
#include "core/PackedText.h"

using namespace vexo;
using namespace vexo::testing;
using namespace std::chrono_literals;

TEST(DeviceStatus, OneWaitingMessagePerStateAndClearedErrorOnConnect) {
    MainQueue q;
    vexo::test::LogCapture log;
    RecordingDevice d("042");
    d.setLastError("peer unreachable");
    d.setConnected(false);
    // The repeated state adds nothing while the first message for it still waits, so one DEVSTAT
    // is expected below.
    d.setConnected(false);
    auto msgs = q.messages("DEVSTAT");
    ASSERT_EQ(msgs.size(), 1u);
    auto f = fields(msgs[0]);
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[1], "042");
    EXPECT_EQ(f[3], "0");
    EXPECT_EQ(f[4], packString("peer unreachable"));
    EXPECT_TRUE(log.has(logERROR, "Connection closed 042 - peer unreachable"));

    d.setConnected(true);
    EXPECT_TRUE(d.isConnected());
    EXPECT_EQ(d.getLastError(), "");
    msgs = q.messages("DEVSTAT");
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(fields(msgs[1])[3], "1");
    // Connecting empties the last error before the message is built, so its text field is empty
    // too.
    EXPECT_EQ(fields(msgs[1])[4], packString(""));
}

TEST(DeviceStatus, NothingQueuedWithoutMainQueue) {
    RecordingDevice d("042");
    d.setConnected(false);  // no queue "001": must neither crash nor throw
    d.sendDebugMessage("x");
    d.tick();
    EXPECT_FALSE(d.isConnected());
}

TEST(DeviceDebug, AtMostOneMessageInAnySixSecondWindow) {
    MainQueue q;
    ManualClock clock;
    RecordingDevice d("050");
    d.setClock(clock.function());
    // One failing read per second: only the first and the one 6 s later get through.
    for (int i = 0; i < 7; ++i) {
        d.sendDebugMessage("read failed " + std::to_string(i));
        clock.advance(1s);
    }
    auto msgs = q.messages("DEBUG");
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(fields(msgs[0])[3], packString("read failed 0"));
    EXPECT_EQ(fields(msgs[1])[3], packString("read failed 6"));
    EXPECT_EQ(fields(msgs[0])[1], "050");
}

TEST(DeviceDebug, DuplicateOfAWaitingMessageIsDroppedButOpensTheWindow) {
    MainQueue q;
    ManualClock clock;
    RecordingDevice d("050");
    d.setClock(clock.function());
    d.sendDebugMessage("same");
    clock.advance(6s);
    d.sendDebugMessage("same");  // the first one still waits: dropped, window opened
    clock.advance(3s);
    d.sendDebugMessage("other");  // inside the new window: dropped
    EXPECT_EQ(q.messages("DEBUG").size(), 1u);
    clock.advance(3s);
    // At 12 s exactly six seconds have passed since the dropped message at 6 s, and that is enough
    // to let a message through.
    d.sendDebugMessage("other");
    EXPECT_EQ(q.messages("DEBUG").size(), 2u);
}
