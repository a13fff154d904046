#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (in build-fuzz) and runs each one for a
# while from a copy of its seed corpus. Fails when any target finds a crash, a
# leak, a hang or runs out of memory; the reproducer is kept in
# build-fuzz/fuzz-artifacts/ and the target's log in build-fuzz/fuzz-logs/.
#
#   scripts/fuzz.sh [-j] [SECONDS] [TARGET...]
#
#   -j       run the targets at the same time rather than one after another
#   SECONDS  how long each target runs (default 60)
#   TARGET   the targets to run (default: all of them)
set -euo pipefail
cd "$(dirname "$0")/.."

all_targets=(fuzz_form_data fuzz_config fuzz_request_cycle fuzz_backend_answer fuzz_host_response
    fuzz_elf_exports fuzz_proxy_header)
parallel=0
if [ "${1:-}" = "-j" ]; then
    parallel=1
    shift
fi
seconds=${1:-60}
if [ $# -gt 0 ]; then
    shift
fi
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
    echo "usage: scripts/fuzz.sh [-j] [SECONDS] [TARGET...]" >&2
    exit 2
fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    targets=("${all_targets[@]}")
fi

root=$PWD
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVEXU_BUILD_FUZZERS=ON -DVEXU_BUILD_TESTS=OFF -DVEXU_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}"

artifacts="$root/$build/fuzz-artifacts"
logs="$root/$build/fuzz-logs"
mkdir -p "$artifacts" "$logs"
work=$(mktemp -d "${TMPDIR:-/tmp}/vexu-fuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT

# Runs one target in a directory of its own; its temporary drive goes there too.
run_target() {
    local target=$1
    local dir="$work/$target"
    mkdir -p "$dir/corpus" "$dir/tmp"
    cp "fuzz/corpus/$target/"* "$dir/corpus/"
    local rc=0
    (cd "$dir" && TMPDIR="$dir/tmp" "$root/$build/$target" -max_total_time="$seconds" \
        -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$artifacts/$target-" corpus) >"$logs/$target.log" 2>&1 || rc=$?
    echo "$rc" >"$dir/rc"
}

if [ "$parallel" -eq 1 ]; then
    pids=()
    for target in "${targets[@]}"; do
        run_target "$target" &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do
        wait "$pid"
    done
else
    for target in "${targets[@]}"; do
        run_target "$target"
    done
fi

failed=0
for target in "${targets[@]}"; do
    log="$logs/$target.log"
    rc=$(cat "$work/$target/rc" 2>/dev/null || echo 1)
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    coverage=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -n 1 |
        sed -E 's/.*(cov: [0-9]+ ft: [0-9]+).*/\1/')
    if [ "$rc" -eq 0 ]; then
        echo "$target: ok, ${runs:-?} executions in ${seconds} s, ${coverage:-no coverage line}"
    else
        failed=1
        reproducer=$(sed -n 's/.*Test unit written to //p' "$log" | tail -n 1)
        echo "$target: FAILED (exit $rc) after ${runs:-?} executions," \
            "reproducer ${reproducer:-none}, log $log"
    fi
done
exit "$failed"
