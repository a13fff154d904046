#!/usr/bin/env bash
# Installs what is missing, builds vexu (the programs, vexu.so and mod_vexu.so, with
# the build's output in build/run/build.log), and runs the gateway with its demo backend:
# vexu-echo on 127.0.0.1:$VEXU_ECHO_PORT (9000) and vexu-httpd on 127.0.0.1:$VEXU_PORT
# (8080), with examples/www as the document root. The drive directory is build/run
# ($VEXU_RUN_DIR),
# holding examples/vexu.ini with the demo server's port set to the echo port; a
# build/run/vexu.ini edited since the script wrote it is kept as it is. Arguments
# go to vexu-httpd after the script's own:
#   ./scripts/run.sh --status-listen 127.0.0.1:9100
# A program that cannot start stops the script with its own message and status.
set -euo pipefail
cd "$(dirname "$0")/.."
port=${VEXU_PORT:-8080}
echo_port=${VEXU_ECHO_PORT:-9000}
scripts/install-deps.sh

drive=${VEXU_RUN_DIR:-build/run}
mkdir -p "$drive"
build_log=$drive/build.log
if ! { cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release &&
    cmake --build build -j "$(nproc)" --target vexu vexu-httpd vexu-echo mod_vexu; } \
    >"$build_log" 2>&1; then
    errors=$(sed -n '/^FAILED: /,$p' "$build_log")
    printf '%s\n' "${errors:-$(tail -n 30 "$build_log")}" | head -n 60 >&2 || true
    echo "run.sh: the build failed; full log: $build_log" >&2
    exit 1
fi
# What the script wrote last time is kept beside it: a vexu.ini that differs from
# it was edited, and stays.
made=$drive/.vexu.ini.made
sed "s/^server=127\.0\.0\.1, 9000\$/server=127.0.0.1, $echo_port/" examples/vexu.ini >"$made.new"
if [ -f "$drive/vexu.ini" ] && ! cmp -s "$drive/vexu.ini" "$made" 2>/dev/null; then
    echo "run.sh: keeping $drive/vexu.ini, edited since the script wrote it" \
        "(remove it for the example's)"
    rm -f "$made.new"
else
    mv "$made.new" "$made"
    cp "$made" "$drive/vexu.ini"
fi

pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
}
# A signal ends the script, and its end stops the programs: a trap that only
# cleaned up would let the script go on starting them.
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Starts a program with its standard output in a file and waits for its
# "listening on" line; a program that ends first ends the script with its status.
start() {
    local name=$1 out=$2
    shift 2
    "$@" >"$out" &
    local pid=$!
    pids+=("$pid")
    for _ in $(seq 100); do
        if grep -q '^listening on' "$out"; then
            return 0
        fi
        if ! kill -0 "$pid" 2>/dev/null; then
            local status=0
            wait "$pid" || status=$?
            echo "run.sh: $name did not start (exit status $status)" >&2
            exit $((status == 0 ? 1 : status))
        fi
        sleep 0.1
    done
    echo "run.sh: $name did not say it was listening within 10 seconds" >&2
    exit 1
}

start vexu-echo "$drive/echo.out" build/vexu-echo --listen "127.0.0.1:$echo_port"
start vexu-httpd "$drive/httpd.out" build/vexu-httpd --listen "127.0.0.1:$port" \
    --module build/vexu.so --drive-c "$drive" --docroot examples/www "$@"
tail -n +2 -f "$drive/httpd.out" &
pids+=($!)

echo "vexu-echo on 127.0.0.1:$echo_port, vexu-httpd on 127.0.0.1:$port (drive $drive);" \
    "Ctrl-C stops them. Servers:  curl 'http://127.0.0.1:$port/vexu.dll?ListServer'"
echo "Open the demo form:  http://127.0.0.1:$port/index.html"
wait
