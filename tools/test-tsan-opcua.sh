#!/usr/bin/env bash
# ThreadSanitizer run of the embedded OPC UA server under concurrent use: a client
# reading and writing, the main loop's writers and an alarm source, while the server
# is stopped and started again. Shares the ThreadSanitizer build directory.
#
# One lock-order report comes from open62541's own two internal mutexes alone (taken
# in one order while it creates a server, in the other while it runs): it is
# suppressed by the library function that creates the server, which none of our
# locks is ever held around. Every other report stops the run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${VEXO_TSAN_BUILD_DIR:-build-tsan}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXO_TSAN=ON -DVEXO_BENCH=OFF >/dev/null
cmake --build "$build" --target test_machines
supp=$(mktemp)
trap 'rm -f "$supp"' EXIT
echo "deadlock:UA_Server_newWithConfig" > "$supp"
TZ=UTC TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$supp" \
    "$build/test_machines" --gtest_filter='OPCUAServer.ConcurrentUseAcrossRestarts:OPCUAServer.ClientSeesTheGatewayAcrossARestart'
echo "tsan: OPC UA server tests passed"
