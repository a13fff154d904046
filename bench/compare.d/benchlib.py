"""Shared pieces of bench/compare and bench/soak: the programs under test, the
processes they start (each stopped by its own pid at exit), wrk and its report,
and /proc readings. Python standard library only; loopback only."""

import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BENCH = os.path.dirname(HERE)
ROOT = os.path.dirname(BENCH)

INSTALL_HINT = {
    "wrk": "apt-get install wrk",
    "nginx": "apt-get install nginx-light",
    "curl": "apt-get install curl",
    "cmake": "apt-get install cmake ninja-build",
}


class BenchError(Exception):
    pass


def log(text=""):
    print(text, flush=True)


def require_tools(names):
    missing = [n for n in names if shutil.which(n) is None and not os.path.exists("/usr/sbin/" + n)]
    if missing:
        hints = "; ".join(f"{n}: {INSTALL_HINT.get(n, 'install it')}" for n in missing)
        raise BenchError(f"missing tools: {', '.join(missing)} ({hints})")


def tool(name):
    path = shutil.which(name)
    if path is None and os.path.exists("/usr/sbin/" + name):
        path = "/usr/sbin/" + name
    return path


def raise_nofile(wanted):
    """Raises the open-file limit (what ulimit -n does) for this process and its
    children; returns the limit in force."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if target > soft:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
        except (ValueError, OSError):
            pass
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def median(values):
    return statistics.median(values) if values else float("nan")


# ---------------------------------------------------------------------------
# Programs


class Programs:
    """The executables under test, found in the build directory. The load client
    and the sized backend are built on their own when the build has none yet."""

    def __init__(self, build_dir, need_host=True):
        self.build = os.path.abspath(build_dir)
        self.host = os.path.join(self.build, "vexu-httpd")
        self.module = os.path.join(self.build, "vexu.so")
        self.echo = os.path.join(self.build, "vexu-echo")
        wanted = [self.echo] + ([self.host, self.module] if need_host else [])
        missing = [p for p in wanted if not os.path.exists(p)]
        if missing:
            raise BenchError(
                "not built: " + ", ".join(missing) + "\n  build them with: cmake -S " + ROOT +
                " -B " + self.build + " -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build " +
                self.build + " --target vexu vexu-httpd vexu-echo")
        self.load = self._find_or_build("vexu-protocol-load")
        self.sized = self._find_or_build("vexu-sized-backend")

    def _find_or_build(self, name):
        for candidate in (os.path.join(self.build, name),
                          os.path.join(self.build, "bench", name),
                          os.path.join(self.build, "protocol_load", name)):
            if os.path.exists(candidate):
                return candidate
        require_tools(["cmake"])
        out = os.path.join(self.build, "protocol_load")
        source = os.path.join(BENCH, "protocol_load")
        log(f"building {name} in {out}")
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        for cmd in (["cmake", "-S", source, "-B", out, "-DCMAKE_BUILD_TYPE=Release"] + generator,
                    ["cmake", "--build", out]):
            done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True, timeout=600)
            if done.returncode != 0:
                raise BenchError(f"building {name} failed:\n{done.stdout[-4000:]}")
        path = os.path.join(out, name)
        if not os.path.exists(path):
            raise BenchError(f"building {name} gave no {path}")
        return path


# ---------------------------------------------------------------------------
# Processes


class Processes:
    """Every process a run starts; stop_all ends each by its own pid."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.procs = []  # (name, Popen, stop signal)

    def start(self, name, argv, ready=None, timeout=15.0, stop_signal=signal.SIGTERM, env=None):
        """Starts argv with output in files under workdir. With ready, a regex, waits
        for the first stdout line to match it and returns (proc, match)."""
        out_path = os.path.join(self.workdir, f"{name}.out")
        err_path = os.path.join(self.workdir, f"{name}.err")
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            proc = subprocess.Popen(argv, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                    env=env)
        self.procs.append((name, proc, stop_signal))
        if ready is None:
            return proc, None
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with open(out_path, "r", errors="replace") as f:
                first = f.readline()
            if first.endswith("\n"):
                m = re.match(ready, first.strip())
                if not m:
                    raise BenchError(f"{name}: unexpected first line {first.strip()!r}")
                return proc, m
            if proc.poll() is not None:
                break
            time.sleep(0.02)
        raise BenchError(f"{name} did not start: {self.tail(name)}")

    def tail(self, name):
        parts = []
        for suffix in ("out", "err"):
            path = os.path.join(self.workdir, f"{name}.{suffix}")
            if os.path.exists(path):
                with open(path, "r", errors="replace") as f:
                    parts.append(f.read()[-2000:])
        return " | ".join(p.strip() for p in parts if p.strip()) or "(no output)"

    def stop(self, proc, timeout=15.0):
        for i, (name, p, sig) in enumerate(self.procs):
            if p is proc:
                _stop_one(p, sig, timeout)
                del self.procs[i]
                return p.returncode
        return proc.poll()

    def stop_all(self):
        while self.procs:
            _, p, sig = self.procs.pop()
            _stop_one(p, sig, 10.0)


def _stop_one(proc, sig, timeout):
    if proc.poll() is None:
        try:
            proc.send_signal(sig)
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=5)
        except ProcessLookupError:
            pass


def install_signal_exit():
    """Turns SIGINT, SIGTERM and SIGHUP into SystemExit, so finally blocks run."""

    def leave(signum, _frame):
        raise SystemExit(128 + signum)

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, leave)


def make_workdir(prefix, keep):
    path = tempfile.mkdtemp(prefix=prefix)
    return path, (lambda: None) if keep else (lambda: shutil.rmtree(path, ignore_errors=True))


# ---------------------------------------------------------------------------
# The gateway and its backends


def start_backend(procs, program, name, extra=()):
    proc, m = procs.start(name, [program, "--listen", "127.0.0.1:0", *extra],
                          ready=r"listening on ([\d.]+):(\d+)$")
    return proc, int(m.group(2))


def write_ini(drive_dir, servers, timeout=10):
    """servers: {name: port}; the gateway's configuration file in drive_dir."""
    lines = []
    for name, port in servers.items():
        lines += [f"[{name}]", f"server=127.0.0.1, {port}", f"timeout={timeout}",
                  "maxpending=1000000", 'message="busy"', ""]
    with open(os.path.join(drive_dir, "vexu.ini"), "w") as f:
        f.write("\n".join(lines))


def start_host(procs, programs, drive_dir, name="vexu-httpd", extra=()):
    """Starts vexu-httpd on a free loopback port; returns (proc, url of the module)."""
    argv = [programs.host, "--listen", "127.0.0.1:0", "--module", programs.module,
            "--drive-c", drive_dir, "--access-log", "off", *extra]
    proc, m = procs.start(name, argv, ready=r"listening on (http://[\d.]+:\d+/\S*)$")
    return proc, m.group(1)


def curl(args, timeout=180):
    """Runs curl; returns its -w text. Raises on a curl failure."""
    done = subprocess.run([tool("curl"), "-sS", *args], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=timeout)
    if done.returncode != 0:
        raise BenchError(f"curl {' '.join(args)}: {done.stderr.strip()}")
    return done.stdout


def fetch(url, body_path, headers_path):
    status = curl(["-o", body_path, "-D", headers_path, "-w", "%{http_code}", url])
    return int(status)


def header_value(headers_path, name):
    with open(headers_path, "r", errors="replace") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key.strip().lower() == name.lower():
                return value.strip()
    return None


# ---------------------------------------------------------------------------
# wrk and the load client's report (the same layout)

_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3, "h": 3600e3}


def _latency_ms(text):
    m = re.match(r"([\d.]+)(us|ms|s|m|h)$", text)
    if not m:
        raise BenchError(f"unreadable latency {text!r}")
    return float(m.group(1)) * _UNITS[m.group(2)]


def parse_report(text):
    """Requests/s, p50 and p99 in ms, request count, error counts, from wrk --latency
    output or vexu-protocol-load output."""
    result = {"rps": None, "p50": None, "p99": None, "requests": 0, "connect": 0, "read": 0,
              "write": 0, "timeout": 0, "non2xx": 0, "bad": 0}
    in_distribution = False
    for line in text.splitlines():
        s = line.strip()
        if s.startswith("Latency Distribution"):
            in_distribution = True
            continue
        if in_distribution:
            m = re.match(r"(\d+)%\s+(\S+)$", s)
            if m:
                if m.group(1) == "50":
                    result["p50"] = _latency_ms(m.group(2))
                elif m.group(1) == "99":
                    result["p99"] = _latency_ms(m.group(2))
                continue
            in_distribution = False
        m = re.match(r"(\d+) requests in", s)
        if m:
            result["requests"] = int(m.group(1))
        m = re.match(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", s)
        if m:
            for key, value in zip(("connect", "read", "write", "timeout"), m.groups()):
                result[key] = int(value)
        m = re.match(r"Non-2xx or 3xx responses: (\d+)", s)
        if m:
            result["non2xx"] = int(m.group(1))
        m = re.match(r"Bad answers: (\d+)", s)
        if m:
            result["bad"] = int(m.group(1))
        m = re.match(r"Requests/sec:\s+([\d.]+)", s)
        if m:
            result["rps"] = float(m.group(1))
    if result["rps"] is None or result["p50"] is None or result["p99"] is None:
        raise BenchError("unreadable load report:\n" + text[-2000:])
    result["errors"] = sum(result[k] for k in ("connect", "read", "write", "timeout", "bad"))
    return result


def run_wrk(url, connections, duration, threads=4, timeout_s=10, extra=(), prefix=()):
    """prefix: a command wrk runs under, such as taskset."""
    threads = max(1, min(threads, connections))
    duration = max(1, int(round(duration)))  # wrk takes whole seconds
    argv = [*prefix, tool("wrk"), "-t", str(threads), "-c", str(connections), "-d", f"{duration}s",
            "--latency", "--timeout", f"{timeout_s}s", *extra, url]
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=duration + 120)
    if done.returncode != 0:
        raise BenchError(f"wrk failed ({done.returncode}):\n{done.stdout[-2000:]}")
    report = parse_report(done.stdout)
    report["raw"] = done.stdout
    return report


def run_protocol_load(program, port, connections, duration, query="name=demo&k=v", prefix=()):
    argv = [*prefix, program, "--connect", f"127.0.0.1:{port}", "--connections", str(connections),
            "--duration", str(duration), "--query", query]
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=duration + 120)
    if done.returncode != 0:
        raise BenchError(f"vexu-protocol-load failed ({done.returncode}):\n{done.stdout[-2000:]}")
    report = parse_report(done.stdout)
    report["raw"] = done.stdout
    return report


# ---------------------------------------------------------------------------
# /proc


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise BenchError(f"no VmRSS for pid {pid}")


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def tcp_segments():
    """TCP segments this machine has sent so far; on loopback every one is also one
    received, so the count per request is the request's packets."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Tcp:")]
    return int(rows[1][rows[0].index("OutSegs")])


def threads_of(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def run_main(body):
    """Runs body() with signal exits; prints a BenchError and exits 1 on failure."""
    install_signal_exit()
    try:
        sys.exit(body())
    except BenchError as e:
        print(f"error: {e}", file=sys.stderr, flush=True)
        sys.exit(1)


# ---------------------------------------------------------------------------
# A small HTTP/1.1 client over raw sockets, for counts that wrk does not give


class ResponseError(Exception):
    """kind: 'none' (closed before any byte of an answer) or 'truncated'."""

    def __init__(self, kind, detail):
        super().__init__(f"{kind}: {detail}")
        self.kind = kind


def read_response(sock, limit=256 << 20):
    """Reads one HTTP/1.1 response with a Content-Length; returns (status, headers
    dict with lower-case keys, body bytes)."""
    data = b""
    while b"\r\n\r\n" not in data:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, BrokenPipeError) as e:
            raise ResponseError("none" if not data else "truncated", str(e))
        if not chunk:
            raise ResponseError("none" if not data else "truncated", "closed in the header")
        data += chunk
        if len(data) > 65536:
            raise ResponseError("truncated", "header too long")
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    if len(parts) < 2 or not parts[1].isdigit():
        raise ResponseError("truncated", f"bad status line {lines[0]!r}")
    headers = {}
    for line in lines[1:]:
        key, _, value = line.partition(":")
        headers[key.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "-1"))
    if length < 0 or length > limit:
        raise ResponseError("truncated", f"no usable Content-Length ({length})")
    while len(body) < length:
        try:
            chunk = sock.recv(min(1 << 20, length - len(body)))
        except (ConnectionResetError, BrokenPipeError) as e:
            raise ResponseError("truncated", str(e))
        if not chunk:
            raise ResponseError("truncated", f"closed after {len(body)} of {length} body bytes")
        body += chunk
    return int(parts[1]), headers, body[:length]


def http_get(sock, target):
    sock.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
    return read_response(sock)


def open_idle_connections(port, target, count, on_step, step, time_limit=300.0):
    """Opens count keep-alive connections, each after one complete request, and
    keeps them open; calls on_step(opened) every step connections. Returns the
    sockets; the caller closes them."""
    socks = []
    deadline = time.monotonic() + time_limit
    try:
        for i in range(count):
            if time.monotonic() > deadline:
                raise BenchError(f"opening idle connections: only {i} in {time_limit:.0f}s")
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            socks.append(s)
            status, headers, _ = http_get(s, target)
            if status != 200 or headers.get("connection", "").lower() == "close":
                raise BenchError(f"idle connection {i}: status {status}, "
                                 f"Connection: {headers.get('connection')}")
            if (i + 1) % step == 0:
                on_step(i + 1)
    except BaseException:
        for s in socks:
            s.close()
        raise
    return socks
