#!/usr/bin/env bash
# ThreadSanitizer run of the queue stress tests (many producers, the link's
# consumer, the main loop's reads, the registry being rebuilt). Builds only the
# link test program in its own build directory.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${VEXO_TSAN_BUILD_DIR:-build-tsan}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXO_TSAN=ON -DVEXO_BENCH=OFF >/dev/null
cmake --build "$build" --target test_link
TZ=UTC TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    "$build/test_link" --gtest_filter='QueueStressTest.*'
echo "tsan: queue stress tests passed"
