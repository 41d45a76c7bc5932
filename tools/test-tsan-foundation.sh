#!/usr/bin/env bash
# ThreadSanitizer run of the foundation's concurrency tests: log lines written from
# many threads, the configuration read while the server link writes it, the I/O
# thread of AppManager, the stop signal and the command runner replaced in the middle
# of a command. Shares the ThreadSanitizer build directory.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${VEXO_TSAN_BUILD_DIR:-build-tsan}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXO_TSAN=ON -DVEXO_BENCH=OFF >/dev/null
cmake --build "$build" --target test_core test_app test_platform
export TZ=UTC TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
"$build/test_core" --gtest_filter='LogTest.LinesFromManyThreadsNeverInterleave:ConfigManager.*'
"$build/test_app" --gtest_filter='AppManager.*:StopSignal.*'
"$build/test_platform" --gtest_filter='CommandRunner.Replaced*'
echo "tsan: foundation concurrency tests passed"
