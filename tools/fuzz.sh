#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a given time.
#
#   tools/fuzz.sh [seconds per target, default 30] [target ...]   (default: every target)
#
# Each target starts from its seeds (fuzz/seeds.txt) and from what earlier runs found
# (build-fuzz/corpus/<target>/, kept between runs). A crash, a sanitizer report, an
# input that runs longer than 10 s or takes more than 2 GiB ends the run with a
# failure; the input is saved as build-fuzz/artifacts/<target>-crash-... and the
# command that replays it is printed. Keep such an input: put it into
# fuzz/regressions/<target>/ together with a test of its own, then fix the fault.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
seconds=${1:-30}
shift || true
build=${VEXO_FUZZ_BUILD_DIR:-build-fuzz}

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVEXO_FUZZ=ON -DVEXO_TESTS=OFF -DVEXO_BENCH=OFF >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for src in fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
programs=()
for t in "${targets[@]}"; do programs+=("fuzz_$t"); done
cmake --build "$build" --target "${programs[@]}" ${VEXO_BUILD_JOBS:+-j "$VEXO_BUILD_JOBS"}

# Copies the seeds of a target into its corpus folder (one file per "*.lines" line).
seed() {
    local target=$1 corpus=$2 line pattern file n
    mkdir -p "$corpus"
    while read -r name patterns; do
        [ "$name" = "$target" ] || continue
        for pattern in $patterns; do
            for file in $pattern; do
                [ -e "$file" ] || continue
                if [ -d "$file" ]; then
                    cp -p "$file"/* "$corpus"/ 2>/dev/null || true
                elif [ "${file##*.}" = lines ]; then
                    n=0
                    while IFS= read -r line || [ -n "$line" ]; do
                        n=$((n + 1))
                        printf '%s' "$line" >"$corpus/seed-$(basename "$file" .lines)-$n"
                    done <"$file"
                else
                    cp -p "$file" "$corpus/seed-$(basename "$file")"
                fi
            done
        done
    done < <(grep -E '^[a-z0-9_]+ ' fuzz/seeds.txt)
    if [ -d "fuzz/regressions/$target" ]; then
        cp -p "fuzz/regressions/$target"/* "$corpus"/ 2>/dev/null || true
    fi
}

export TZ=${TZ:-UTC}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/artifacts" "$build/logs"
failed=()
for t in "${targets[@]}"; do
    corpus="$build/corpus/$t"
    seed "$t" "$corpus"
    log="$build/logs/$t.txt"
    echo "fuzz: $t for ${seconds}s"
    # Each target runs in a scratch folder: what it writes stays out of the tree.
    scratch=$(mktemp -d)
    if (cd "$scratch" && "$here/$build/fuzz_$t" -max_total_time="$seconds" -timeout=10 \
            -rss_limit_mb=2048 -print_final_stats=1 \
            -artifact_prefix="$here/$build/artifacts/$t-" "$here/$corpus") >"$log" 2>&1; then
        grep -E '^stat::number_of_executed_units' "$log" | sed "s/^/fuzz: $t /" || true
    else
        failed+=("$t")
        tail -n 60 "$log"
        echo "fuzz: $t FAILED; input saved under $build/artifacts/$t-*"
        echo "fuzz: replay with $build/fuzz_$t <input>"
    fi
    rm -rf "$scratch"
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz: failed targets: ${failed[*]}"
    exit 1
fi
echo "fuzz: no crash in ${targets[*]}"
