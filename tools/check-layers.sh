#!/usr/bin/env bash
# Fails when a source file includes a header of a folder above its own. The folders,
# lowest first (a folder may include its own headers and those of any folder before it):
#
#   platform < core < data < machines < admin < link < printers < app
#
# tests/ and bench/ may include anything. The includes that still point upwards are
# listed below, one line each with why; a new one fails the check until it is removed
# or listed here with its reason.
set -euo pipefail
cd "$(dirname "$0")/.."

layers=(platform core data machines admin link printers app)

# "<file> <included folder>/" and why. The file may include any header of that folder.
allowed=(
    # Data blocks belong to a device and the data memory drives the devices' reads.
    "data/DataBlock.cpp machines/"          # a block records itself with its device
    "data/DataManager.cpp machines/"        # the read and write passes call the blocks' devices; OPC UA nodes of the items
    "data/BuiltinDevices.cpp machines/"     # reading the memory section creates the system, alarms and timers devices
    "data/ExpressionManager.cpp machines/"  # the expression thread steps the timers device "100"
    "data/ProductionManager.cpp machines/"  # the production side bits come from device "005"'s board inputs
    "data/MaintenanceManager.cpp machines/" # maintenance counters are OPC UA nodes of the embedded server
    # The data memory composes server messages itself and stores them in queue "001".
    "data/Data.cpp link/"                   # an item's DEBUG message
    "data/MachineBoard.cpp link/"           # PROD, EMERG and IDLE messages
    "data/Maintenance.cpp link/"            # MAN messages and the stored counter values
    "data/MaintenanceManager.cpp link/"     # counters load their values from queue "001"'s store
    "data/ExpressionFunctions.cpp admin/"   # expression functions restart and power off the machine
    # The one gateway from the devices to the queues and message classes.
    "machines/DeviceServices.cpp link/"     # DEVSTAT, DEBUG, ALARM and DB/HIS messages into queue "001"
    # Server requests that act on the whole program.
    "link/CommandWsStart.cpp app/"          # START carries the start-up queue time the program recorded
    "link/CommandWsGetConfig.cpp app/"      # CONFIG sends the settings text
    "link/WSDeviceRequests.cpp app/"        # CONFIG_S applies a received configuration
)

rank() {
    local i
    for i in "${!layers[@]}"; do
        [[ "${layers[$i]}" == "$1" ]] && { echo "$i"; return; }
    done
    echo -1
}

is_allowed() {
    local entry
    for entry in "${allowed[@]}"; do
        [[ "$entry" == "$1 $2/" ]] && return 0
    done
    return 1
}

status=0
for folder in "${layers[@]}"; do
    own=$(rank "$folder")
    [[ -d "$folder" ]] || continue
    while IFS= read -r line; do
        file=${line%%:*}
        target=$(sed -E 's/.*#include "([a-z]+)\/.*/\1/' <<<"$line")
        r=$(rank "$target")
        (( r > own )) || continue
        if ! is_allowed "$file" "$target"; then
            echo "layer violation: $file includes ${line#*#include } ($folder is below $target)"
            status=1
        fi
    done < <(grep -HE '^#include "[a-z]+/' "$folder"/*.h "$folder"/*.cpp 2>/dev/null || true)
done
# An exception whose include is gone is struck from the list, so the list only shrinks.
for entry in "${allowed[@]}"; do
    file=${entry%% *}
    target=${entry#* }
    if ! grep -qE "^#include \"${target}" "$file" 2>/dev/null; then
        echo "stale exception: $file no longer includes ${target}: remove it from tools/check-layers.sh"
        status=1
    fi
done
[[ $status -eq 0 ]] && echo "layers: every include points downwards or is a listed exception"
exit $status
