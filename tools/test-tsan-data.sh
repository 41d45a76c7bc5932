#!/usr/bin/env bash
# ThreadSanitizer run of the data memory's concurrency test: device threads storing
# values, the expression thread evaluating and copying back, the main loop reading and
# publishing, and the memory reloaded, all at once. Shares the ThreadSanitizer build
# directory.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${VEXO_TSAN_BUILD_DIR:-build-tsan}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXO_TSAN=ON -DVEXO_BENCH=OFF >/dev/null
cmake --build "$build" --target test_data
TZ=UTC TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    "$build/test_data" --gtest_filter='DataConcurrencyTest.*:ExpressionManagerTest.ThreadStartsAndStops:DataManagerTest.ClearWaitsForARunningReadPass'
echo "tsan: data memory concurrency tests passed"
