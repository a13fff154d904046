"""The demo the manual's examples run against: vexu-echo and vexu-httpd, with the
example configuration, on free loopback ports."""
import os
import re
import shutil
import subprocess
import tempfile

# The ports the manual's examples use, each standing for one of the demo's.
DOC_PORTS = {"httpd": "8080", "echo": "9000", "status": "9320"}


def _wait_for_lines(process, pattern, count, what):
    """The first `count` lines of the process's output that match `pattern`."""
    found = []
    seen = []
    for line in process.stdout:
        seen.append(line)
        match = re.search(pattern, line)
        if match:
            found.append(match)
            if len(found) == count:
                return found
    raise RuntimeError(f"{what} ended before it was listening; it printed:\n{''.join(seen)}")


class Demo:
    """vexu-echo behind vexu-httpd, with a status listener; stopped on exit."""

    def __init__(self, build, source):
        self.build = build
        self.source = source
        self.processes = []
        self.drive = tempfile.mkdtemp(prefix="vexu-docs-demo-")
        self.ports = {}

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _spawn(self, *args):
        process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   text=True)
        self.processes.append(process)
        return process

    def _start(self):
        echo = self._spawn(os.path.join(self.build, "vexu-echo"), "--listen", "127.0.0.1:0")
        (match,) = _wait_for_lines(echo, r"^listening on 127\.0\.0\.1:(\d+)", 1, "vexu-echo")
        self.ports["echo"] = match.group(1)
        with open(os.path.join(self.source, "examples", "vexu.ini"), encoding="utf-8") as f:
            config = f.read()
        config = config.replace(", " + DOC_PORTS["echo"], ", " + self.ports["echo"])
        with open(os.path.join(self.drive, "vexu.ini"), "w", encoding="utf-8") as f:
            f.write(config)
        httpd = self._spawn(os.path.join(self.build, "vexu-httpd"), "--listen", "127.0.0.1:0",
                            "--status-listen", "127.0.0.1:0",
                            "--module", os.path.join(self.build, "vexu.so"),
                            "--drive-c", self.drive,
                            "--docroot", os.path.join(self.source, "examples", "www"),
                            "--access-log", "off")
        listening, status = _wait_for_lines(
            httpd, r"^(?:listening|status) on http://127\.0\.0\.1:(\d+)/", 2, "vexu-httpd")
        self.ports["httpd"] = listening.group(1)
        self.ports["status"] = status.group(1)
        # The rest of the host's output is not read: it goes nowhere.
        httpd.stdout.close()
        echo.stdout.close()

    def localise(self, text):
        """The text with the manual's ports replaced by the demo's."""
        for name, port in DOC_PORTS.items():
            text = re.sub(r"(127\.0\.0\.1[:,] ?)" + port + r"\b",
                          lambda m, p=self.ports[name]: m.group(1) + p, text)
        return text

    def __exit__(self, *exc):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        shutil.rmtree(self.drive, ignore_errors=True)
        return False
