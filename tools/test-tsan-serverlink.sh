#!/usr/bin/env bash
# ThreadSanitizer run of the server-link tests: the main loop's tick against the
# WebSocket service thread's events (open, close, received messages, requests), and
# the client's send and close against its service thread. Shares the ThreadSanitizer
# build directory.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${VEXO_TSAN_BUILD_DIR:-build-tsan}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXO_TSAN=ON -DVEXO_BENCH=OFF >/dev/null
cmake --build "$build" --target test_link
TZ=UTC TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    "$build/test_link" --gtest_filter='WSDeviceTest.*:WSDeviceRequestsTest.*:WebSocketClient.*:LinkReliabilityTest.ServerDown*'
echo "tsan: server-link tests passed"
