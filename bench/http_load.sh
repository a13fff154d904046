#!/usr/bin/env bash
# Load on vexu-httpd with the real module, two targets in one run:
#   ?Copyright      answered by the module without a backend: the host and the frame;
#   ?name=demo&k=v  forwarded through the gateway to vexu-echo: the whole exchange.
#
#   bench/http_load.sh [BUILD_DIR]      (default: build/)
#
# Starts BUILD_DIR/vexu-echo and BUILD_DIR/vexu-httpd with BUILD_DIR/vexu.so on free
# loopback ports and a temporary drive directory, runs wrk -t4 -c64 -d10s --latency
# against each target, prints requests/s and the latency percentiles, and stops
# both. DURATION, CONNECTIONS and THREADS override wrk's settings.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
threads=${THREADS:-4}

httpd=$build/vexu-httpd
module=$build/vexu.so
echo_backend=$build/vexu-echo
for needed in "$httpd" "$module" "$echo_backend"; do
    if [ ! -e "$needed" ]; then
        echo "http_load: $needed is missing; build it first:" >&2
        echo "  cmake --build $build --target vexu-httpd vexu vexu-echo" >&2
        exit 1
    fi
done
if ! command -v wrk >/dev/null; then
    echo "http_load: wrk is not installed (apt-get install wrk)" >&2
    exit 1
fi

drive=$(mktemp -d)
pids=()
stop() {
    for p in "${pids[@]}"; do
        kill -TERM "$p" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$drive"
}
trap stop EXIT

# The first line a program prints once it listens: "listening on WHERE".
wait_listening() {
    local out=$1 pid=$2 where=
    for _ in $(seq 1 200); do
        where=$(sed -n 's/^listening on //p' "$out" | head -n 1)
        if [ -n "$where" ]; then
            echo "$where"
            return 0
        fi
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    echo "http_load: $(basename "$out" .out) did not start" >&2
    return 1
}

"$echo_backend" --listen 127.0.0.1:0 >"$drive/echo.out" 2>&1 &
pids+=($!)
echo_addr=$(wait_listening "$drive/echo.out" "${pids[-1]}")
printf '[demo]\nserver=%s, %s\ntimeout=10\nmaxpending=1000000\nmessage=busy\n' \
    "${echo_addr%:*}" "${echo_addr##*:}" >"$drive/vexu.ini"

"$httpd" --listen 127.0.0.1:0 --module "$module" --drive-c "$drive" \
    --access-log "$drive/access.log" >"$drive/httpd.out" 2>"$drive/httpd.err" &
pids+=($!)
url=$(wait_listening "$drive/httpd.out" "${pids[-1]}") || { cat "$drive/httpd.err" >&2; exit 1; }

for target in "$url?Copyright" "$url?name=demo&k=v"; do
    status=$(curl -s -o /dev/null -w '%{http_code}' "$target")
    if [ "$status" != 200 ]; then
        echo "http_load: $target answered $status, not 200" >&2
        exit 1
    fi
    echo "== wrk -t$threads -c$connections -d$duration --latency $target"
    wrk -t"$threads" -c"$connections" -d"$duration" --latency "$target" >"$drive/wrk.txt"
    awk '
        /^Requests\/sec:/ { rps = $2 }
        /^ *(50|75|90|99)%/ { p[$1] = $2 }
        / Non-2xx or 3xx responses:/ { bad = $NF }
        /Socket errors:/ { errors = $0 }
        END {
            printf "requests/s %s   latency p50 %s  p75 %s  p90 %s  p99 %s", rps, p["50%"], p["75%"], p["90%"], p["99%"]
            if (bad != "") printf "   non-2xx %s", bad
            if (errors != "") printf "   %s", errors
            printf "\n"
        }' "$drive/wrk.txt"
done
