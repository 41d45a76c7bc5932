#!/usr/bin/env bash
# ThreadSanitizer runs of the concurrency tests, from one instrumented build:
#  - link: queue stress (many producers, the link's consumer, the main loop's reads,
#    the registry rebuilt), the link state machine between the main loop's tick and
#    the WebSocket service thread, the client's send and close;
#  - data: device threads, the expression thread and the main loop on one memory
#    while it is reloaded; the production thread with its state items replaced;
#  - machines: device threads started, replaced and stopped; a Modbus context shared
#    by the poll and the writers; the OPC UA server used across restarts; the FOCAS,
#    Heidenhain and board loops with their stop, the board's outputs written beside
#    its loop; the S7, FINS and OPC UA client threads polling beside writes, replaced
#    while they run, and stopped;
#  - core, app, platform: log lines from many threads (also while a batch holds
#    them), the configuration read while it is written, received configurations
#    applied while the main loop runs, the I/O thread, the stop signal, the command
#    runner replaced mid-command, the service worker stopped from the dispatcher;
#  - printers: the TCP peripheral base used from the main loop, the OPC UA thread
#    and the I/O thread, released while its handlers are pending; an OPC UA client
#    calling the printers' methods while the I/O thread runs; the MACSA ID units'
#    methods, and their message channel between poll, methods and replies.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${VEXO_TSAN_BUILD_DIR:-build-tsan}

runs=(
    "test_link|QueueStressTest.*:WSDeviceTest.*:WSDeviceRequestsTest.*:WebSocketClient.*:LinkReliabilityTest.ServerDown*"
    "test_data|DataConcurrencyTest.*:ExpressionManagerTest.ThreadStartsAndStops:DataManagerTest.ClearWaitsForARunningReadPass:ProductionManagerTest.StateItemsAreReplacedWhileTheThreadRuns:ProductionManagerTest.ThreadEndsAtOnceWithoutProductionBlock"
    "test_machines|DeviceManagerTest.*:ModbusTcpTest.DeviceThreadPollsUntilStopAllAndWritesRunBesideIt:ModbusTcpTest.DeadServerIsReportedOnceAndTheDeviceReconnectsByItself:ModbusTcpTest.ConcurrentWritersLeaveTheMachineWithTheBlocksValue:ModbusTcpTest.StopEndsThePassBetweenTwoBlocks:PollingDeviceTest.*:OPCUAServer.ConcurrentUseAcrossRestarts:OPCUAServer.ClientSeesTheGatewayAcrossARestart:FocasTest.RefusedControlWaitsThePeriodAndTheThreadEndsAtStop:FocasTest.DeviceThreadPollsUntilStopAndFreesTheHandle:HeidenhainTest.ThreadPollsUntilStopThenLogsOutAndClosesThePort:BoardTest.LoopPausesBetweenPassesAndEndsAtStop"
    "test_core|LogTest.LinesFromManyThreadsNeverInterleave:LogBatchTest.ThreadsLoggingDuringABatchKeepTheOrderOfLogging:ConfigManager.*"
    "test_app|AppManager.*:StopSignal.*:SettingsApplyTest.ConfigurationsAreAppliedWhileTheMainLoopRuns:ServiceProgram.*"
    "test_platform|CommandRunner.Replaced*"
    "test_printers|PrinterDriverTest.*:PrinterDeviceTest.*:VideoJet1000DeviceTest.*"
    "test_machines|S7DeviceTest.*:FinsDeviceTest.*:OPCUAClientDeviceTest.*"
    "test_printers|PrinterOpcUa.*:MACSAIDDeviceTest.*:MACSAIDOpcUa.*"
)

targets=()
for run in "${runs[@]}"; do targets+=("${run%%|*}"); done
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXO_TSAN=ON -DVEXO_BENCH=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}"

export TZ=UTC
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$here/tools/tsan.supp"
for run in "${runs[@]}"; do
    program=${run%%|*}
    filter=${run#*|}
    "$build/$program" --gtest_filter="$filter"
done
echo "tsan: concurrency tests passed"
