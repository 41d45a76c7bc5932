#!/usr/bin/env bash
# ThreadSanitizer run of the settings test in which received configurations replace
# the devices, data blocks and expressions while the main loop keeps running its
# passes. Shares the ThreadSanitizer build directory.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${VEXO_TSAN_BUILD_DIR:-build-tsan}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXO_TSAN=ON -DVEXO_BENCH=OFF >/dev/null
cmake --build "$build" --target test_core
TZ=UTC TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    "$build/test_core" --gtest_filter='SettingsApplyTest.ConfigurationsAreAppliedWhileTheMainLoopRuns'
echo "tsan: settings tests passed"
