#!/usr/bin/env bash
# Installs what is missing, builds vexu, and runs the gateway with its demo backend:
# vexu-echo on 127.0.0.1:9000 and vexu-httpd on 127.0.0.1:8080, with examples/ as the
# drive directory (examples/vexu.ini) and examples/www as the document root.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target vexu vexu-httpd vexu-echo

pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

build/vexu-echo --listen 127.0.0.1:9000 &
pids+=($!)
build/vexu-httpd --listen 127.0.0.1:8080 --module build/vexu.so --drive-c examples \
    --docroot examples/www &
pids+=($!)

sleep 0.5
echo
echo "vexu is running. Open the demo form:  http://127.0.0.1:8080/index.html"
echo "Servers:  curl 'http://127.0.0.1:8080/vexu.dll?ListServer'"
echo "Press Ctrl-C to stop."
wait
