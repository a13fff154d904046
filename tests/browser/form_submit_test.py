#!/usr/bin/env python3
"""Opens the example form in headless Chromium (driven over WebDriver), submits it
by GET and by POST, and checks the fields that vexu-echo sends back through the
gateway."""

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request


def start(cmd, **kwargs):
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True, **kwargs)
    line = proc.stdout.readline().strip()
    if not line.startswith("listening on "):
        proc.kill()
        raise RuntimeError(f"{cmd[0]} did not start: {line!r}")
    return proc, line[len("listening on "):]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriver:
    def __init__(self, base):
        self.base = base
        self.session = None

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as resp:
            return json.loads(resp.read().decode())["value"]

    def open_session(self, chromium, profile):
        args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", f"--user-data-dir={profile}"]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            args.append("--no-sandbox")
        caps = {"capabilities": {"alwaysMatch": {
            "goog:chromeOptions": {"binary": chromium, "args": args}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]

    def s(self, path):
        return f"/session/{self.session}{path}"

    def get(self, url):
        self.call("POST", self.s("/url"), {"url": url})

    def find(self, css):
        found = self.call("POST", self.s("/element"), {"using": "css selector", "value": css})
        return next(iter(found.values()))

    def clear_and_type(self, css, text):
        element = self.find(css)
        self.call("POST", self.s(f"/element/{element}/clear"), {})
        self.call("POST", self.s(f"/element/{element}/value"), {"text": text})

    def click(self, css):
        self.call("POST", self.s(f"/element/{self.find(css)}/click"), {})

    def page_text(self):
        return self.call("POST", self.s("/execute/sync"),
                         {"script": "return document.body.innerText;", "args": []})

    def url(self):
        return self.call("GET", self.s("/url"))

    def close(self):
        if self.session:
            try:
                self.call("DELETE", self.s(""))
            except Exception:
                pass


def wait_for_text(driver, needle, seconds=20):
    deadline = time.time() + seconds
    text = ""
    while time.time() < deadline:
        text = driver.page_text()
        if needle in text:
            return text
        time.sleep(0.2)
    raise AssertionError(f"{needle!r} not on the page; page text: {text!r}")


def main():
    ap = argparse.ArgumentParser()
    for name in ("httpd", "echo", "module", "examples", "chromium", "chromedriver"):
        ap.add_argument("--" + name, required=True)
    opts = ap.parse_args()

    work = tempfile.mkdtemp(prefix="vexu-browser-")
    procs = []
    driver = None
    try:
        echo, echo_addr = start([opts.echo, "--listen", "127.0.0.1:0"])
        procs.append(echo)
        host, port = echo_addr.rsplit(":", 1)
        drive = os.path.join(work, "drive")
        os.mkdir(drive)
        with open(os.path.join(drive, "vexu.ini"), "w") as f:
            f.write(f"[demo]\nserver={host},{port}\ntimeout=10\nmessage=busy\n")
        httpd, url = start([opts.httpd, "--listen", "127.0.0.1:0", "--module", opts.module,
                            "--drive-c", drive, "--docroot", os.path.join(opts.examples, "www"),
                            "--access-log", "off"])
        procs.append(httpd)
        origin = url[: url.index("/", len("http://"))]

        wd_port = free_port()
        chromedriver = subprocess.Popen([opts.chromedriver, f"--port={wd_port}"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(chromedriver)
        driver = WebDriver(f"http://127.0.0.1:{wd_port}")
        for _ in range(100):
            try:
                driver.call("GET", "/status")
                break
            except Exception:
                time.sleep(0.1)
        driver.open_session(opts.chromium, os.path.join(work, "profile"))

        driver.get(origin + "/index.html")
        driver.clear_and_type("#get-greeting", "bonjour <b>monde</b>")
        driver.click("#get-submit")
        text = wait_for_text(driver, "bonjour <b>monde</b>")
        assert "colour" in text and "blue" in text, text
        assert "127.0.0.1" in text, text
        assert "/vexu.dll?" in driver.url(), driver.url()
        print("GET form: echoed fields came back")

        driver.get(origin + "/index.html")
        driver.clear_and_type("#post-greeting", "hola")
        driver.clear_and_type("#post-comment", "sent by POST")
        driver.click("#post-submit")
        text = wait_for_text(driver, "sent by POST")
        assert "hola" in text, text
        assert driver.url().endswith("/vexu.dll"), driver.url()
        print("POST form: echoed fields came back")
        return 0
    finally:
        if driver:
            driver.close()
        for p in reversed(procs):
            p.terminate()
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
