#!/usr/bin/env bash
# Installs what vexu needs on Debian 12. As root it runs apt-get for the missing
# packages; otherwise it prints them and stops.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    libboost1.81-dev libboost-context1.81-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    clang-14 libclang-rt-14-dev clang-format-14
    curl wrk nginx-light haproxy
    apache2-bin apache2-dev
    chromium chromium-driver
    python3 python3-prometheus-client python3-venv python3-wheel-whl goaccess prometheus
    dpkg-dev lintian help2man systemd procps logrotate strace
)

# The Node.js backend kit's tests need node 18 or later: Debian's nodejs unless
# one is there already.
if ! command -v node >/dev/null; then
    packages+=(nodejs)
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "vexu needs these Debian packages; install them as root:" >&2
    echo "  apt-get install ${missing[*]}" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
