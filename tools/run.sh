#!/usr/bin/env bash
# Sets up the machine, builds the gateway and runs the console program with the
# example settings until it is interrupted (Ctrl+C).
#
#   VEXO_RUN_BUILD_DIR  build directory (default: build)
#   VEXO_RUN_PREBUILT=1 skip set-up and build: run the vexo already in the build
#                       directory (the process test uses it)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${VEXO_RUN_BUILD_DIR:-build}
if [ "${VEXO_RUN_PREBUILT:-0}" != "1" ]; then
    bash tools/setup.sh
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXO_TESTS=OFF
    cmake --build "$build" --target vexo
fi
# The gateway reads settings.xml from its own directory.
cp examples/settings.xml "$build/settings.xml"
exec "$build/vexo"
