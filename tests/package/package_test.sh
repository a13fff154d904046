#!/usr/bin/env bash
# The installation and the Debian packages of a configured build directory:
# builds the packages, runs lintian on them, checks what they hold, runs
# vexu-httpd from the unpacked tree on the packaged vexu.ini and reloads it as
# the unit does, verifies the unit with systemd-analyze and the logrotate
# snippet with logrotate where they exist, and checks `cmake --install --prefix`,
# with `apache2 -t` on the installed Apache files where apache2 exists.
#
#   tests/package/package_test.sh [BUILD_DIR]     (default: build)
set -uo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
work=$(mktemp -d "${TMPDIR:-/tmp}/vexu-package-XXXXXX")
server_pid=
cleanup() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null
        wait "$server_pid" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
pass() {
    passed=$((passed + 1))
    echo "ok: $1"
}
fail() {
    failed=$((failed + 1))
    echo "FAILED: $1"
    if [ $# -gt 1 ]; then
        printf '%s\n' "$2" | sed 's/^/    /'
    fi
}

# Every line of the expected list appears in the listing.
expect_lines() {
    local what=$1 listing=$2 expected=$3 missing=
    while IFS= read -r line; do
        [ -z "$line" ] && continue
        grep -qxF -- "$line" <<<"$listing" || missing+="$line"$'\n'
    done <<<"$expected"
    if [ -z "$missing" ]; then
        pass "$what"
    else
        fail "$what: missing" "$missing"
    fi
}

# Starts a program in the background, its output in OUT, and waits for its
# "listening on" line; sets started_pid, and started to what the sed pattern's
# group took from that line (empty when the program did not start).
start_listening() {
    local out=$1 pattern=$2
    shift 2
    # Emptied here, not by the redirection: the background child truncates the
    # file only once it runs, and the loop below could read the previous
    # program's "listening on" line first.
    : >"$out"
    "$@" >"$out" 2>&1 &
    started_pid=$!
    started=
    for _ in $(seq 100); do
        started=$(sed -n "s/^listening on $pattern\$/\\1/p" "$out")
        [ -n "$started" ] && break
        kill -0 "$started_pid" 2>/dev/null || break
        sleep 0.05
    done
}

# Starts vexu-httpd with the given arguments on a free port, its access log in
# $access_log (default off); sets server_pid, server_out and url (empty when it
# did not start).
start_server() {
    server_out="$work/httpd.out"
    start_listening "$server_out" '\(http:[^ ]*\)' "$@" --listen 127.0.0.1:0 \
        --access-log "${access_log:-off}"
    server_pid=$started_pid
    url=$started
}

stop_server() {
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
    server_pid=
}

# ?ListServer shows the demo server of the packaged vexu.ini.
lists_demo_server() {
    local answer=
    if [ -n "$url" ]; then
        answer=$(curl -sS --max-time 10 "$url?ListServer" 2>&1)
    fi
    grep -q "demo" <<<"$answer" && grep -q "127.0.0.1" <<<"$answer" &&
        grep -q "9000" <<<"$answer" && return 0
    printf '%s\n%s\n' "$(cat "$server_out")" "$answer"
    return 1
}

serves_list_server() {
    local what=$1
    shift
    start_server "$@"
    local report
    if report=$(lists_demo_server); then
        pass "$what"
    else
        fail "$what" "$report"
    fi
    stop_server
}

# The unit's ExecReload, run as systemd would with $MAINPID, reloads the module
# and the host goes on serving.
reloads_as_the_unit_says() {
    local what=$1 unit=$2
    shift 2
    local reload
    reload=$(sed -n 's/^ExecReload=//p' "$unit")
    start_server "$@"
    local report=
    MAINPID=$server_pid sh -c "$reload"
    for _ in $(seq 100); do
        grep -q "reloaded module" "$server_out" && break
        sleep 0.05
    done
    if grep -q "reloaded module" "$server_out" && report=$(lists_demo_server); then
        pass "$what"
    else
        fail "$what" "ExecReload=$reload"$'\n'"$(cat "$server_out")"$'\n'"$report"
    fi
    stop_server
}

# The unit's ExecStartPre, run as systemd would with the packaged options:
# it passes on the packaged vexu.ini and stops the start on a broken one.
checks_before_start() {
    local what=$1 unit=$2 root=$3 drive=$4
    local command
    command=$(sed -n 's/^ExecStartPre=//p' "$unit" | sed "s|/usr/bin/|$root/usr/bin/|g")
    local options
    options=$(. "$root/etc/default/vexu-httpd" && echo "$VEXU_HTTPD_OPTIONS")
    local broken=$work/drive-broken
    mkdir -p "$broken"
    printf '[demo]\nserver=127.0.0.1, 9000\nmaxpendig=8\n' >"$broken/vexu.ini"
    local good bad good_status bad_status
    good=$(VEXU_HTTPD_OPTIONS=$options sh -c "${command//\/var\/lib\/vexu/$drive}" 2>&1)
    good_status=$?
    bad=$(VEXU_HTTPD_OPTIONS=$options sh -c "${command//\/var\/lib\/vexu/$broken}" 2>&1)
    bad_status=$?
    if [ "$good_status" -eq 0 ] && [ "$bad_status" -ne 0 ] && grep -q "maxpendig" <<<"$bad"; then
        pass "$what"
    else
        fail "$what" "ExecStartPre=$command"$'\n'"packaged: $good_status $good"$'\n'"broken: $bad_status $bad"
    fi
}

# A drive directory whose vexu.ini is a link to the given configuration file.
drive_for() {
    local dir=$work/drive-$1
    mkdir -p "$dir"
    ln -sf "$2" "$dir/vexu.ini"
    echo "$dir"
}

verify_unit() {
    local what=$1 unit=$2 root=$3
    if ! command -v systemd-analyze >/dev/null; then
        echo "skipped: $what (no systemd-analyze)"
        return
    fi
    # The unit names the installed programs: point them into the tree here.
    local copy="$work/$(basename "$unit")"
    sed "s|/usr/bin/|$root/usr/bin/|g" "$unit" >"$copy"
    local report
    report=$(systemd-analyze verify --man=no "$copy" 2>&1)
    if [ $? -eq 0 ] && [ -z "$report" ]; then
        pass "$what"
    else
        fail "$what" "$report"
    fi
}

echo "== Debian packages"
if cmake --build "$build" --target package >"$work/package.log" 2>&1; then
    pass "cmake --build $build --target package"
else
    fail "cmake --build $build --target package" "$(tail -n 20 "$work/package.log")"
fi
host_deb=$build/vexu_${version}_${arch}.deb
apache_deb=$build/libapache2-mod-vexu_${version}_${arch}.deb
python_deb=$build/python3-vexu-backend_${version}_all.deb
dev_deb=$build/libvexu-backend-dev_${version}_${arch}.deb

report=$(lintian --pedantic -I --fail-on error "$host_deb" "$apache_deb" "$python_deb" "$dev_deb" 2>&1)
if [ $? -eq 0 ] && ! grep -q '^E:' <<<"$report"; then
    pass "lintian: no errors"
else
    fail "lintian" "$report"
fi
# Built with dpkg-buildflags' hardening: fortify, stack protector, RELRO, BIND_NOW, PIE.
hardening=$(grep -E '^[A-Z]: [^ ]+: hardening-' <<<"$report")
if [ -z "$hardening" ]; then
    pass "lintian --pedantic -I: no hardening tags"
else
    fail "lintian --pedantic -I: hardening tags" "$hardening"
fi
[ -n "$report" ] && printf '%s\n' "$report" | sed 's/^/    lintian: /'

listing() { dpkg-deb -c "$1" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }'; }
expect_lines "dpkg-deb -c vexu" "$(listing "$host_deb")" "
./usr/bin/vexu-httpd
./usr/bin/vexu-echo
./usr/bin/vexu-backend-check
./usr/lib/vexu/vexu.so
./etc/vexu/vexu.ini
./etc/default/vexu-httpd
./etc/logrotate.d/vexu
./lib/systemd/system/vexu-httpd.service
./usr/share/man/man8/vexu-httpd.8.gz
./usr/share/man/man1/vexu-echo.1.gz
./usr/share/man/man1/vexu-backend-check.1.gz
./usr/share/man/man5/vexu.ini.5.gz
./usr/share/doc/vexu/copyright
./usr/share/doc/vexu/backend-protocol.md
./usr/share/doc/vexu/operations.md
./usr/share/doc/vexu/options.md
./usr/share/doc/vexu/examples/backends/echo.py
./usr/share/doc/vexu/examples/backends/test_hello.py
./usr/share/doc/vexu/examples/vexu.ini
./usr/share/doc/vexu/examples/www/index.html
./var/lib/vexu/vexu.ini -> /etc/vexu/vexu.ini
./var/log/vexu/"
expect_lines "dpkg-deb -c libapache2-mod-vexu" "$(listing "$apache_deb")" "
./usr/lib/apache2/modules/mod_vexu.so
./etc/apache2/mods-available/vexu.load
./etc/apache2/mods-available/vexu.conf
./var/lib/vexu/apache2/vexu.ini -> /etc/vexu/vexu.ini
./usr/share/doc/libapache2-mod-vexu/copyright"
expect_lines "dpkg-deb -c python3-vexu-backend" "$(listing "$python_deb")" "
./usr/lib/python3/dist-packages/vexu_backend/__init__.py
./usr/lib/python3/dist-packages/vexu_backend/testing.py
./usr/lib/python3/dist-packages/vexu_backend/py.typed
./usr/share/doc/python3-vexu-backend/copyright"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
expect_lines "dpkg-deb -c libvexu-backend-dev" "$(listing "$dev_deb")" "
./usr/include/vexu/backend/wire.h
./usr/include/vexu/backend/event_server.h
./usr/include/vexu/program/unique_fd.h
./usr/lib/$multiarch/libvexu-backend.a
./usr/lib/$multiarch/pkgconfig/vexu-backend.pc
./usr/lib/$multiarch/cmake/vexu-backend/vexu-backendConfig.cmake
./usr/lib/$multiarch/cmake/vexu-backend/vexu-backendConfigVersion.cmake
./usr/share/doc/libvexu-backend-dev/copyright"
expect_lines "vexu's control: conffiles, a system user, shared library dependencies" \
    "$(dpkg-deb -I "$host_deb" conffiles; dpkg-deb -f "$host_deb" Depends | tr ',' '\n' |
        sed 's/^ *//; s/ (.*//'; dpkg-deb -I "$host_deb" postinst | grep -o 'adduser --system')" "
/etc/vexu/vexu.ini
/etc/default/vexu-httpd
/etc/logrotate.d/vexu
adduser
libc6
libstdc++6
adduser --system"
expect_lines "the Apache module's control: conffiles, the Apache module interface" \
    "$(dpkg-deb -I "$apache_deb" conffiles; dpkg-deb -f "$apache_deb" Depends | tr ',' '\n' |
        sed 's/^ *//; s/ (.*//')" "
/etc/apache2/mods-available/vexu.load
/etc/apache2/mods-available/vexu.conf
apache2-api-20120211
vexu"

root=$work/root
mkdir -p "$root"
dpkg-deb -x "$host_deb" "$root" && dpkg-deb -x "$apache_deb" "$root"
package_drive=$(drive_for package "$root/etc/vexu/vexu.ini")
serves_list_server "vexu-httpd from the unpacked package serves the packaged vexu.ini" \
    "$root/usr/bin/vexu-httpd" --drive-c "$package_drive"
checks_before_start "the unit's ExecStartPre passes the packaged vexu.ini and stops a broken one" \
    "$root/lib/systemd/system/vexu-httpd.service" "$root" "$package_drive"
reloads_as_the_unit_says "the unit's ExecReload reloads the unpacked vexu-httpd" \
    "$root/lib/systemd/system/vexu-httpd.service" "$root/usr/bin/vexu-httpd" --drive-c "$package_drive"
# The example backends import the kit of python3-vexu-backend.
dpkg-deb -x "$python_deb" "$root"
report=$(PYTHONPATH=$root/usr/lib/python3/dist-packages \
    python3 "$root/usr/share/doc/vexu/examples/backends/echo.py" --help 2>&1)
if [ $? -eq 0 ]; then
    pass "the packaged example backend imports the packaged kit"
else
    fail "the packaged example backend imports the packaged kit" "$report"
fi

echo "== the Python kit installed"
# dpkg -i into a scratch root (its own package database; python3 is the
# machine's, so its dependency is forced), then Debian's python3 in a fresh
# environment whose dist-packages are the machine's with the scratch root's laid
# over them, in a mount namespace of its own: the machine's /usr is not touched.
dpkg_root=$work/dpkg-root
mkdir -p "$dpkg_root/var/lib/dpkg/info" "$dpkg_root/var/lib/dpkg/updates"
touch "$dpkg_root/var/lib/dpkg/status"
dist=/usr/lib/python3/dist-packages
import_kit='import vexu_backend, vexu_backend.testing; print(vexu_backend.__version__, vexu_backend.__file__)'
report=$(dpkg --root="$dpkg_root" --force-not-root --force-depends --log=/dev/null \
    -i "$python_deb" 2>&1)
if [ $? -ne 0 ]; then
    fail "dpkg -i python3-vexu-backend into a scratch root" "$report"
elif [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
    fail "import vexu_backend after dpkg -i: needs root and unshare for the mount namespace"
else
    report=$(unshare --mount --propagation private sh -c \
        'mount -t overlay overlay -o "lowerdir=$1$2:$2" "$2" && cd / &&
         exec env -i /usr/bin/python3 -I -c "$3"' sh "$dpkg_root" "$dist" "$import_kit" 2>&1)
    if [ $? -eq 0 ] && [ "$report" = "$version $dist/vexu_backend/__init__.py" ]; then
        pass "dpkg -i python3-vexu-backend, then Debian's python3 imports vexu_backend $version"
    else
        fail "dpkg -i python3-vexu-backend, then Debian's python3 imports vexu_backend" "$report"
    fi
fi
# pip install of the source folder into a new virtual environment of Debian's
# python3, offline: setuptools comes with the environment, wheel from Debian's
# python3-wheel-whl. A copy of the folder is built, since the build writes beside
# the sources.
venv=$work/venv
cp -r backend/python "$work/kit-source"
report=$( { /usr/bin/python3 -m venv "$venv" &&
    "$venv/bin/pip" install -q --no-index /usr/share/python-wheels/wheel-*.whl &&
    "$venv/bin/pip" install -q --no-index --no-build-isolation "$work/kit-source" &&
    cd / && env -i "$venv/bin/python" -I -c "$import_kit"; } 2>&1)
if [ $? -eq 0 ] && [ "$(tail -n 1 <<<"$report")" = \
    "$version $venv/lib/python3.11/site-packages/vexu_backend/__init__.py" ]; then
    pass "pip install backend/python in a virtual environment, then import vexu_backend $version"
else
    fail "pip install backend/python in a virtual environment, then import vexu_backend" "$report"
fi
verify_unit "systemd-analyze verify vexu-httpd.service (package)" \
    "$root/lib/systemd/system/vexu-httpd.service" "$root"

# systemd-analyze security's exposure of the unit, 0 (sandboxed) to 10 (none), at
# most 2.5.
unit_exposure() {
    local what=$1 unit=$2 copy="$work/exposure/vexu-httpd.service"
    if ! command -v systemd-analyze >/dev/null; then
        echo "skipped: $what (no systemd-analyze)"
        return
    fi
    mkdir -p "$work/exposure"
    cp "$unit" "$copy"
    local report exposure
    report=$(systemd-analyze security --offline=true "$copy" 2>&1)
    exposure=$(sed -n 's/^→ Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' <<<"$report")
    if [ -n "$exposure" ] && awk -v e="$exposure" 'BEGIN { exit !(e <= 2.5) }'; then
        pass "$what: $exposure"
    else
        fail "$what: ${exposure:-none}" "$(grep '✗' <<<"$report")"
    fi
}
unit_exposure "systemd-analyze security --offline: the unit's exposure is at most 2.5" \
    "$root/lib/systemd/system/vexu-httpd.service"

# The system calls of a filter set of systemd's, its nested sets resolved; a
# name without @ is one call.
syscalls_of() {
    [ "${1#@}" = "$1" ] && echo "$1" && return
    systemd-analyze syscall-filter "$1" | awk 'NR > 1 && $1 !~ /^#/ && NF { print $1 }' |
        while read -r name; do
            case $name in
            @*) syscalls_of "$name" ;;
            *) echo "$name" ;;
            esac
        done
}

# What the unit's sandbox forbids, tried without systemd: the unpacked host runs
# under MemoryDenyWriteExecute's kernel switch (PR_SET_MDWE, which the unit's
# seccomp rule stands for), serves, reloads its module and stops, while strace
# records its system calls; each must be one the unit's SystemCallFilter allows.
reloads_in_the_units_sandbox() {
    local what=$1 unit=$2
    shift 2
    if ! command -v strace >/dev/null || ! command -v systemd-analyze >/dev/null; then
        echo "skipped: $what (no strace or systemd-analyze)"
        return
    fi
    local allowed=$work/syscalls.allowed used=$work/syscalls.used trace=$work/strace.out
    : >"$allowed"
    local line
    while IFS= read -r line; do
        local deny=0
        [ "${line#\~}" != "$line" ] && deny=1 && line=${line#\~}
        for set in $line; do
            if [ "$deny" -eq 1 ]; then
                syscalls_of "$set" | sort -u >"$work/syscalls.denied"
                sort -u "$allowed" | comm -23 - "$work/syscalls.denied" >"$allowed.new"
                mv "$allowed.new" "$allowed"
            else
                syscalls_of "$set" >>"$allowed"
            fi
        done
    done < <(sed -n 's/^SystemCallFilter=//p' "$unit")
    sort -u -o "$allowed" "$allowed"
    start_server python3 -c '
import ctypes, os, sys
PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN = 65, 1
if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0, 0, 0) != 0:
    sys.exit("prctl(PR_SET_MDWE): " + os.strerror(ctypes.get_errno()))
os.execvp(sys.argv[1], sys.argv[1:])' strace -f -qq -o "$trace" "$@"
    local report= reloaded=0 host
    # strace's child is the host.
    host=$(pgrep -P "$server_pid" -x vexu-httpd)
    if [ -n "$url" ] && [ -n "$host" ] && report=$(lists_demo_server); then
        kill -HUP "$host"
        for _ in $(seq 100); do
            grep -q "reloaded module" "$server_out" && break
            sleep 0.05
        done
        grep -q "reloaded module" "$server_out" && report=$(lists_demo_server) && reloaded=1
    fi
    [ -n "$host" ] && kill -TERM "$host"
    wait "$server_pid" 2>/dev/null
    server_pid=
    sed -nE 's/^[0-9]+ +([a-z0-9_]+)\(.*/\1/p' "$trace" | sort -u >"$used"
    local forbidden
    forbidden=$(comm -23 "$used" "$allowed")
    if [ "$reloaded" -eq 1 ] && [ -s "$used" ] && [ -z "$forbidden" ]; then
        pass "$what ($(wc -l <"$used") system calls)"
    else
        fail "$what" "reloaded: $reloaded; calls the filter forbids: ${forbidden:-none}"$'\n'"$(cat "$server_out")"$'\n'"$report"
    fi
}
reloads_in_the_units_sandbox "the host serves and reloads under the unit's MemoryDenyWriteExecute and SystemCallFilter" \
    "$root/lib/systemd/system/vexu-httpd.service" "$root/usr/bin/vexu-httpd" --drive-c "$package_drive"

# Lines in a file, 0 for none; waits (bounded) until it has at least the count.
lines_in() {
    for _ in $(seq 100); do
        [ "$(cat "$1" 2>/dev/null | wc -l)" -ge "$2" ] && break
        sleep 0.05
    done
    cat "$1" 2>/dev/null | wc -l
}

# A real rotation by the packaged snippet, its paths moved into the test's
# directory, of a host run by hand with --pid-file as the unit runs it: the
# access log's new lines go to the new file, and Busy.log is renamed, the next
# busy event numbering the new file from 1.
rotation_moves_the_lines() {
    local what=$1 httpd=$2 dir=$work/rotation closed
    mkdir -p "$dir/log" "$dir/run" "$dir/drive"
    # A port nothing listens on: every exchange with it fails into Busy.log.
    closed=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    printf '[dead]\nserver=127.0.0.1, %s\ntimeout=2\n' "$closed" >"$dir/drive/vexu.ini"
    sed -e "s|/var/log/vexu|$dir/log|; s|/var/lib/vexu|$dir/drive|g" \
        -e "s|/run/vexu-httpd/vexu-httpd.pid|$dir/run/vexu-httpd.pid|" \
        "$root/etc/logrotate.d/vexu" >"$dir/logrotate.conf"
    access_log=$dir/log/access.log start_server "$httpd" --drive-c "$dir/drive" \
        --pid-file "$dir/run/vexu-httpd.pid"
    local before=0 busy=0 report=
    if [ -n "$url" ]; then
        curl -s -o /dev/null "$url?ListServer"
        curl -s -o /dev/null "$url?name=dead"
        before=$(lines_in "$dir/log/access.log" 2)
        busy=$(lines_in "$dir/drive/Busy.log" 1)
        report=$(logrotate --force --state "$dir/state" "$dir/logrotate.conf" 2>&1)
        curl -s -o /dev/null "$url?ListServer"
        curl -s -o /dev/null "$url?name=dead"
    fi
    local after old busy_new
    after=$(lines_in "$dir/log/access.log" 2)
    old=$(lines_in "$dir/log/access.log.1" 0)
    busy_new=$(head -n 1 "$dir/drive/Busy.log" 2>/dev/null)
    stop_server
    if [ "$before" -eq 2 ] && [ "$old" -eq 2 ] && [ "$after" -eq 2 ]; then
        pass "$what access log's new lines go to the new file"
    else
        fail "$what access log's new lines go to the new file" \
            "before: $before; access.log.1: $old; access.log: $after"$'\n'"$report"$'\n'"$(cat "$server_out")"
    fi
    if [ "$busy" -eq 1 ] && [ "$(lines_in "$dir/drive/Busy.log.1" 1)" -eq 1 ] &&
        [ "${busy_new%% *}" = 1 ]; then
        pass "$what Busy.log is rotated and numbered from 1 again"
    else
        fail "$what Busy.log is rotated and numbered from 1 again" \
            "before: $busy lines; Busy.log.1: $(cat "$dir/drive/Busy.log.1" 2>&1); Busy.log: $busy_new"
    fi
}

if command -v logrotate >/dev/null; then
    # The snippet, on a log directory of its own, as logrotate's dry run reads it.
    mkdir -p "$work/log"
    echo "line" >"$work/log/access.log"
    sed "s|/var/log/vexu|$work/log|; s|/var/lib/vexu|$work/log|g" "$root/etc/logrotate.d/vexu" \
        >"$work/logrotate.conf"
    report=$(logrotate --debug --force --state "$work/logrotate.state" "$work/logrotate.conf" 2>&1)
    if [ $? -eq 0 ] && ! grep -qi "error" <<<"$report" &&
        grep -q "rotating pattern: $work/log/\*.log" <<<"$report"; then
        pass "logrotate reads the packaged snippet"
    else
        fail "logrotate reads the packaged snippet" "$report"
    fi
    rotation_moves_the_lines "logrotate with the packaged snippet, without systemd: the" \
        "$root/usr/bin/vexu-httpd"
else
    echo "skipped: logrotate (not installed)"
fi

# ./scripts/run.sh, as a first user starts it: its arguments reach vexu-httpd,
# and the vexu.ini the user edited in its drive directory is kept.
runs_the_demo() {
    local what=$1 dir=$work/run-demo ports
    mkdir -p "$dir"
    ports=($(python3 -c '
import socket
held = [socket.socket() for _ in range(3)]
for s in held:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in held))'))
    local edited='[mine]
server=127.0.0.1, 1
'
    printf '%s' "$edited" >"$dir/vexu.ini"
    VEXU_RUN_DIR=$dir VEXU_PORT=${ports[0]} VEXU_ECHO_PORT=${ports[1]} \
        scripts/run.sh --status-listen "127.0.0.1:${ports[2]}" >"$dir/run.out" 2>&1 &
    local run_pid=$! health= listing=
    for _ in $(seq 600); do
        grep -q '^status on' "$dir/httpd.out" 2>/dev/null && break
        kill -0 "$run_pid" 2>/dev/null || break
        sleep 0.1
    done
    health=$(curl -s --max-time 10 "http://127.0.0.1:${ports[2]}/healthz")
    listing=$(curl -s --max-time 10 "http://127.0.0.1:${ports[0]}/vexu.dll?ListServer")
    kill -TERM "$run_pid" 2>/dev/null
    wait "$run_pid" 2>/dev/null
    if [ -n "$health" ] && grep -q "mine" <<<"$listing" &&
        [ "$(cat "$dir/vexu.ini")" = "${edited%$'\n'}" ] && grep -q "keeping" "$dir/run.out"; then
        pass "$what"
    else
        fail "$what" "healthz: $health"$'\n'"listing: $listing"$'\n'"$(cat "$dir/run.out" "$dir/httpd.out" 2>&1)"
    fi
}
runs_the_demo "scripts/run.sh passes its arguments to vexu-httpd and keeps an edited vexu.ini"

echo "== cmake --install --prefix"
prefix=$work/prefix
if cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
    pass "cmake --install $build --prefix P"
else
    fail "cmake --install $build --prefix P" "$(tail -n 20 "$work/install.log")"
fi
expect_lines "installed files" "$(cd "$prefix" && find . -type f -o -type l | sort)" "
./bin/vexu-httpd
./bin/vexu-echo
./bin/vexu-backend-check
./lib/vexu/vexu.so
./lib/apache2/modules/mod_vexu.so
./etc/apache2/mods-available/vexu.load
./etc/apache2/mods-available/vexu.conf
./etc/vexu/vexu.ini
./etc/logrotate.d/vexu
./lib/systemd/system/vexu-httpd.service
./share/man/man8/vexu-httpd.8.gz
./share/man/man1/vexu-echo.1.gz
./share/man/man5/vexu.ini.5.gz
./share/doc/vexu/examples/vexu.ini
./var/lib/vexu/vexu.ini
./include/vexu/backend/event_server.h
./lib/$multiarch/libvexu-backend.a
./lib/$multiarch/pkgconfig/vexu-backend.pc
./lib/$multiarch/cmake/vexu-backend/vexu-backendConfig.cmake
./lib/python3/dist-packages/vexu_backend/testing.py"
verify_unit "systemd-analyze verify vexu-httpd.service (prefix)" \
    "$prefix/lib/systemd/system/vexu-httpd.service" "$prefix"
# The drive directory made by the installation, as the unit uses it.
serves_list_server "installed vexu-httpd finds lib/vexu/vexu.so and serves the installed vexu.ini" \
    "$prefix/bin/vexu-httpd" --drive-c "$prefix/var/lib/vexu"
if [ -x /usr/sbin/apache2 ]; then
    modules=$(apxs -q LIBEXECDIR 2>/dev/null || echo /usr/lib/apache2/modules)
    # Apache's children write Busy.log: the drive directory is theirs, as the
    # package's postinst makes it.
    user=
    if [ "$(id -u)" -eq 0 ]; then
        chown www-data:www-data "$prefix/var/lib/vexu/apache2"
        user="User www-data
Group www-data"
    fi
    cat >"$work/apache.conf" <<CONF
ServerRoot $work
ServerName 127.0.0.1
$user
Listen 127.0.0.1:1
PidFile $work/apache.pid
ErrorLog $work/apache-error.log
DefaultRuntimeDir $work
LoadModule mpm_event_module $modules/mod_mpm_event.so
Include $prefix/etc/apache2/mods-available/vexu.load
Include $prefix/etc/apache2/mods-available/vexu.conf
CONF
    report=$(/usr/sbin/apache2 -t -f "$work/apache.conf" 2>&1)
    if [ $? -eq 0 ] && grep -q "Syntax OK" <<<"$report"; then
        pass "apache2 -t with the installed vexu.load and vexu.conf"
    else
        fail "apache2 -t with the installed vexu.load and vexu.conf" "$report"
    fi
    # The commented status block, uncommented as an operator would, is valid too.
    sed 's/^    #\(<\/\?Location\|    \)/    \1/' "$prefix/etc/apache2/mods-available/vexu.conf" \
        >"$work/vexu-status.conf"
    sed -e "s|^Include $prefix/etc/apache2/mods-available/vexu.conf$|Include $work/vexu-status.conf|" \
        -e "s|^LoadModule mpm_event_module .*|&\nLoadModule authz_core_module $modules/mod_authz_core.so\nLoadModule authz_host_module $modules/mod_authz_host.so|" \
        "$work/apache.conf" >"$work/apache-status.conf"
    report=$(/usr/sbin/apache2 -t -f "$work/apache-status.conf" 2>&1)
    if [ $? -eq 0 ] && grep -q "Syntax OK" <<<"$report" &&
        grep -q '^    <Location "/vexu-status">' "$work/vexu-status.conf"; then
        pass "apache2 -t with vexu.conf's status block uncommented"
    else
        fail "apache2 -t with vexu.conf's status block uncommented" "$report"$'\n'"$(cat "$work/vexu-status.conf")"
    fi
else
    echo "skipped: apache2 -t (no apache2)"
fi

echo "== a C++ backend built against the installed library"
# Builds the example against the library one way, then checks that it answers as
# vexu-echo does.
example_answers_as_vexu_echo() {
    local what=$1 program=$2 build_log=$3
    if [ ! -x "$program" ]; then
        fail "$what" "$(tail -n 20 "$build_log")"
        return
    fi
    local port='[0-9.]*:\([0-9]*\)'
    start_listening "$work/example.out" "$port" "$program" 0
    local example_pid=$started_pid example_port=$started
    start_listening "$work/echo.out" "$port" "$prefix/bin/vexu-echo" --listen 127.0.0.1:0
    local echo_pid=$started_pid echo_port=$started
    local report
    report=$(PYTHONPATH=backend/python python3 tests/package/same_answers.py \
        "${example_port:-1}" "${echo_port:-1}" 2>&1)
    if [ $? -eq 0 ]; then
        pass "$what: $report"
    else
        fail "$what" "$report"$'\n'"$(cat "$work/example.out" "$work/echo.out")"
    fi
    kill "$example_pid" "$echo_pid" 2>/dev/null
    wait "$example_pid" "$echo_pid" 2>/dev/null
}
example=examples/backends/cpp
cmake -S "$example" -B "$work/example-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    >"$work/example-cmake.log" 2>&1 && cmake --build "$work/example-cmake" >>"$work/example-cmake.log" 2>&1
report=$(ctest --test-dir "$work/example-cmake" --output-on-failure 2>&1)
if [ $? -eq 0 ] && grep -q "100% tests passed, 0 tests failed out of 1" <<<"$report"; then
    pass "the example backend's unit test on the installed library"
else
    fail "the example backend's unit test on the installed library" "$report"
fi
example_answers_as_vexu_echo "find_package(vexu-backend) from the --prefix installation" \
    "$work/example-cmake/echo-backend" "$work/example-cmake.log"
pc_dir=$prefix/lib/$multiarch/pkgconfig
# shellcheck disable=SC2046
c++ -std=c++20 -O2 -o "$work/example-pc" "$example/echo_backend.cpp" "$example/echo_answer.cpp" \
    $(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs vexu-backend) >"$work/example-pc.log" 2>&1
example_answers_as_vexu_echo "pkg-config vexu-backend from the --prefix installation" \
    "$work/example-pc" "$work/example-pc.log"
# The same from the unpacked libvexu-backend-dev: its .pc file finds its own root.
dpkg-deb -x "$dev_deb" "$work/dev-root"
# shellcheck disable=SC2046
c++ -std=c++20 -O2 -o "$work/example-deb" "$example/echo_backend.cpp" "$example/echo_answer.cpp" \
    $(PKG_CONFIG_PATH=$work/dev-root/usr/lib/$multiarch/pkgconfig pkg-config --cflags --libs \
        vexu-backend) >"$work/example-deb.log" 2>&1
example_answers_as_vexu_echo "pkg-config vexu-backend from the unpacked libvexu-backend-dev" \
    "$work/example-deb" "$work/example-deb.log"

echo "package tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
