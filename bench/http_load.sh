#!/usr/bin/env bash
# Load on vexu-httpd with the real module: wrk against the Copyright page, which the
# module answers without a backend, so the figures are the host's and the frame's.
#
#   bench/http_load.sh [BUILD_DIR]      (default: build/)
#
# Starts BUILD_DIR/vexu-httpd with BUILD_DIR/vexu.so on a free loopback port and a
# temporary drive directory, runs wrk -t4 -c64 -d10s --latency, prints requests/s
# and the latency percentiles, and stops the host. DURATION, CONNECTIONS and
# THREADS override wrk's settings.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
threads=${THREADS:-4}

httpd=$build/vexu-httpd
module=$build/vexu.so
for needed in "$httpd" "$module"; do
    if [ ! -e "$needed" ]; then
        echo "http_load: $needed is missing; build it first:" >&2
        echo "  cmake --build $build --target vexu-httpd vexu" >&2
        exit 1
    fi
done
if ! command -v wrk >/dev/null; then
    echo "http_load: wrk is not installed (apt-get install wrk)" >&2
    exit 1
fi

drive=$(mktemp -d)
cp "$root/examples/vexu.ini" "$drive/"
"$httpd" --listen 127.0.0.1:0 --module "$module" --drive-c "$drive" \
    --access-log "$drive/access.log" >"$drive/stdout" 2>"$drive/stderr" &
pid=$!
stop() {
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    rm -rf "$drive"
}
trap stop EXIT

url=
for _ in $(seq 1 200); do
    url=$(sed -n 's/^listening on //p' "$drive/stdout" | head -n 1)
    [ -n "$url" ] && break
    if ! kill -0 "$pid" 2>/dev/null; then
        echo "http_load: vexu-httpd did not start:" >&2
        cat "$drive/stderr" >&2
        exit 1
    fi
    sleep 0.05
done
if [ -z "$url" ]; then
    echo "http_load: vexu-httpd did not report its address" >&2
    exit 1
fi
target="$url?Copyright"
status=$(curl -s -o /dev/null -w '%{http_code}' "$target")
if [ "$status" != 200 ]; then
    echo "http_load: $target answered $status, not 200" >&2
    exit 1
fi

echo "vexu-httpd $(basename "$build"): wrk -t$threads -c$connections -d$duration --latency $target"
wrk -t"$threads" -c"$connections" -d"$duration" --latency "$target" | tee "$drive/wrk.txt"

awk '
    /^Requests\/sec:/ { rps = $2 }
    /^ *(50|75|90|99)%/ { p[$1] = $2 }
    / Non-2xx or 3xx responses:/ { bad = $NF }
    END {
        printf "\nrequests/s %s   latency p50 %s  p75 %s  p90 %s  p99 %s", rps, p["50%"], p["75%"], p["90%"], p["99%"]
        if (bad != "") printf "   non-2xx %s", bad
        printf "\n"
    }' "$drive/wrk.txt"
