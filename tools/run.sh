#!/usr/bin/env bash
# Sets up the machine, builds the gateway and runs the console program with the
# example settings until it is interrupted (Ctrl+C).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash tools/setup.sh
build=${VEXO_RUN_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXO_TESTS=OFF
cmake --build "$build" --target vexo
# The gateway reads settings.xml from its own directory.
cp examples/settings.xml "$build/settings.xml"
exec "$build/vexo"
