#!/usr/bin/env bash
# ThreadSanitizer run of the device framework's thread tests: device threads started,
# replaced and stopped by DeviceManager, and a Modbus device polled by its own thread
# while another thread writes through the same libmodbus context. Shares the
# ThreadSanitizer build directory.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${VEXO_TSAN_BUILD_DIR:-build-tsan}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXO_TSAN=ON -DVEXO_BENCH=OFF >/dev/null
cmake --build "$build" --target test_machines
TZ=UTC TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    "$build/test_machines" --gtest_filter='DeviceManagerTest.*:ModbusTcpTest.DeviceThreadPollsUntilStopAllAndWritesRunBesideIt:ModbusTcpTest.DeadServerIsReportedOnceAndTheDeviceReconnectsByItself:ModbusTcpTest.ConcurrentWritersLeaveTheMachineWithTheBlocksValue:ModbusTcpTest.StopEndsThePassBetweenTwoBlocks'
echo "tsan: device thread tests passed"
