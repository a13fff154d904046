#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds vexu and runs every
# test: the ordinary build,
# its installation and Debian packages, AddressSanitizer with
# UndefinedBehaviorSanitizer, ThreadSanitizer for the tests that run requests
# concurrently, a short load and soak smoke, and a short run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

# Formatting comes first: it takes seconds and names every file that .clang-format
# would change.
echo "== formatting (clang-format-14 --dry-run over the tracked C++ files)"
mapfile -d '' sources < <(git ls-files -z -- '*.cpp' '*.cc' '*.h' '*.hpp')
if [ ${#sources[@]} -eq 0 ]; then
    echo "no tracked C++ files: the formatting check needs a git checkout" >&2
    exit 1
fi
# One call for all of them; only when it fails, one call per file to name them.
if ! clang-format-14 --dry-run -Werror "${sources[@]}" >/dev/null 2>&1; then
    unformatted=()
    for file in "${sources[@]}"; do
        clang-format-14 --dry-run -Werror "$file" >/dev/null 2>&1 || unformatted+=("$file")
    done
    printf 'not formatted: %s\n' "${unformatted[@]}" >&2
    echo "run: clang-format-14 -i ${unformatted[*]}" >&2
    exit 1
fi

jobs=$(nproc)
configure_and_build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja "$@"
    cmake --build "$dir" -j "$jobs"
}

echo "== ordinary build"
configure_and_build build -DCMAKE_BUILD_TYPE=Release
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== installation and Debian packages (lintian, contents, the unpacked tree, the unit)"
tests/package/package_test.sh build

echo "== load and soak smoke (1,000 keep-alive clients, steady load, SIGTERM under load)"
bench/soak --build build --smoke

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
configure_and_build build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXU_SANITIZE=address \
    -DVEXU_BUILD_BENCH=OFF
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== ThreadSanitizer build (concurrent and long tests)"
configure_and_build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXU_SANITIZE=thread \
    -DVEXU_BUILD_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L 'concurrent|long'

if [ -x scripts/fuzz.sh ]; then
    echo "== fuzz targets, ${VEXU_FUZZ_SECONDS:-60} s each"
    scripts/fuzz.sh -j "${VEXU_FUZZ_SECONDS:-60}"
fi
