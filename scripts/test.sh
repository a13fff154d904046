#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds vexu and runs every
# test: the ordinary build, its installation and Debian packages, AddressSanitizer with
# UndefinedBehaviorSanitizer, ThreadSanitizer for the tests that run requests
# concurrently, a short load and soak smoke, and a short run of every fuzz target.
#
# Each stage writes its whole output to a log in build/test-logs/ and prints one
# line. A failure prints the failing part of its log (the failed tests' output,
# the build's errors) and stops the run; compiler warnings are shown even when
# the build succeeds. The last line is the verdict, and the exit status follows it.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
fuzz_seconds=${VEXU_FUZZ_SECONDS:-60}
logs=build/test-logs
mkdir -p "$logs"
run_start=$SECONDS
tests_passed=0

# "M min S s", or "S s" under a minute.
duration() {
    local s=$1
    if [ "$s" -ge 60 ]; then
        echo "$((s / 60)) min $((s % 60)) s"
    else
        echo "$s s"
    fi
}

since() {
    duration $((SECONDS - $1))
}

# Ends the run with the failed stage, the part of its log that shows why, and
# the log's path.
fail() {
    local stage=$1 log=$2 excerpt=$3
    echo "$stage: FAILED"
    if [ -n "$excerpt" ]; then
        local count
        count=$(printf '%s\n' "$excerpt" | wc -l)
        printf '%s\n' "$excerpt" | head -n 150 | sed 's/^/    /' || true
        if [ "$count" -gt 150 ]; then
            echo "    … $((count - 150)) more lines in the log"
        fi
    fi
    echo "FAILED: $stage after $(since "$run_start"); full log: $log"
    exit 1
}

# A short log whole; of a longer one, the lines that match a pattern with a few
# after each, or its end when none match.
excerpt() {
    local log=$1 pattern=$2 lines
    if [ "$(wc -l <"$log")" -le 40 ]; then
        cat "$log"
        return
    fi
    lines=$(grep -E -A8 -- "$pattern" "$log" | head -n 60 || true)
    if [ -z "$lines" ]; then
        lines=$(tail -n 30 "$log")
    fi
    printf '%s\n' "$lines"
}

# Shows the compiler's and CMake's warnings in a build log, each one once, with
# the number of times it was given.
show_warnings() {
    local stage=$1 log=$2 warnings total
    warnings=$(grep -E 'warning:|CMake (Deprecation )?Warning|#pragma message' "$log" |
        sed "s|$PWD/||g" | sort | uniq -c | sort -rn || true)
    if [ -n "$warnings" ]; then
        total=$(printf '%s\n' "$warnings" | awk '{ n += $1 } END { print n }')
        echo "$stage: the build gave $total warnings and notes (full log: $log):"
        printf '%s\n' "$warnings" | head -n 20 | sed 's/^/    /' || true
    fi
}

# Configures and builds into a directory, its output in LOG-build.log. Fails the
# stage with the build's errors; shows its warnings when it succeeds. Sets
# build_time.
build_quietly() {
    local stage=$1 log=$logs/$2-build.log dir=$3 start=$SECONDS
    shift 3
    if ! { cmake -S . -B "$dir" -G Ninja "$@" && cmake --build "$dir" -j "$jobs"; } >"$log" 2>&1; then
        fail "$stage" "$log" "$(excerpt "$log" '^FAILED: |CMake Error')"
    fi
    show_warnings "$stage" "$log"
    build_time=$(since "$start")
}

# Runs ctest, its output in LOG-ctest.log, and prints the stage's line. A
# failure shows each failed test's output and ctest's summary. Adds the tests
# that passed to tests_passed.
ctest_quietly() {
    local stage=$1 log=$logs/$2-ctest.log dir=$3 start=$SECONDS
    shift 3
    if ! ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" >"$log" 2>&1; then
        # A failed test's status line and its output up to the next status line
        # (a skipped test's is left out), and everything from ctest's summary on.
        local failures
        failures=$(awk '
            /^ *[0-9]+\/[0-9]+ Test +#[0-9]+:/ || /^ *Start +[0-9]+:/ { show = 0 }
            /^ *[0-9]+\/[0-9]+ Test +#[0-9]+:/ && !/ Passed |\*\*\*Skipped / { show = 1 }
            /% tests passed/ { show = 1 }
            show' "$log")
        fail "$stage" "$log" "${failures:-$(tail -n 30 "$log")}"
    fi
    local count
    count=$(sed -n 's/.* tests passed, 0 tests failed out of \([0-9]*\)$/\1/p' "$log")
    if [ -z "$count" ] || [ "$count" -eq 0 ]; then
        fail "$stage" "$log" "ctest ran no tests"
    fi
    tests_passed=$((tests_passed + count))
    echo "$stage: $count tests passed in $(since "$start") (build $build_time)"
}

# Runs a stage's command, its output in LOG.log; a failure shows the lines that
# match the pattern (the command's own failure lines).
run_quietly() {
    local stage=$1 log=$logs/$2.log pattern=$3
    shift 3
    if ! "$@" >"$log" 2>&1; then
        fail "$stage" "$log" "$(excerpt "$log" "$pattern")"
    fi
}

start=$SECONDS
run_quietly deps deps . scripts/install-deps.sh
echo "deps: nothing missing ($(since "$start"))"

# Formatting comes before the builds: it takes seconds and names every tracked
# C++ file that .clang-format would change.
start=$SECONDS
mapfile -d '' sources < <(git ls-files -z -- '*.cpp' '*.cc' '*.h' '*.hpp')
if [ ${#sources[@]} -eq 0 ]; then
    fail formatting "$logs/format.log" "no tracked C++ files: the check needs a git checkout"
fi
# One call for all of them; only when it fails, one call per file to name them.
if ! clang-format-14 --dry-run -Werror "${sources[@]}" >"$logs/format.log" 2>&1; then
    unformatted=()
    for file in "${sources[@]}"; do
        clang-format-14 --dry-run -Werror "$file" >/dev/null 2>&1 || unformatted+=("$file")
    done
    fail formatting "$logs/format.log" "$(printf 'not formatted: %s\n' "${unformatted[@]}"
        echo "run: clang-format-14 -i ${unformatted[*]}")"
fi
echo "formatting: ${#sources[@]} files as .clang-format has them ($(since "$start"))"

build_quietly ordinary ordinary build -DCMAKE_BUILD_TYPE=Release
ctest_quietly ordinary ordinary build

start=$SECONDS
run_quietly package package '^FAILED' tests/package/package_test.sh build
echo "package: $(tail -n 1 "$logs/package.log" | sed 's/^package tests: //') in $(since "$start")"

start=$SECONDS
run_quietly "soak smoke" soak '^error|FAIL|Traceback' bench/soak --build build --smoke
echo "soak smoke: $(tail -n 1 "$logs/soak.log" | sed 's/^soak: //') in $(since "$start")"

build_quietly ASan+UBSan asan build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVEXU_SANITIZE=address -DVEXU_BUILD_BENCH=OFF
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest_quietly ASan+UBSan asan build-asan

build_quietly TSan tsan build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVEXU_SANITIZE=thread -DVEXU_BUILD_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest_quietly TSan tsan build-tsan -L 'concurrent|long'

start=$SECONDS
run_quietly fuzz fuzz 'FAILED|rror' scripts/fuzz.sh -j "$fuzz_seconds"
show_warnings fuzz "$logs/fuzz.log"
echo "fuzz: $(grep -c ': ok, ' "$logs/fuzz.log") targets for $fuzz_seconds s each, nothing found" \
    "in $(since "$start") (logs in build-fuzz/fuzz-logs)"

echo "all $tests_passed tests passed in $(since "$run_start") (ordinary, ASan+UBSan, TSan, fuzz)"
