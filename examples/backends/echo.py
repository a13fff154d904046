#!/usr/bin/env python3
"""The demo echo backend on the Python kit: answers every request with an HTML page
that lists what the gateway forwarded, byte for byte as vexu-echo does.

    python3 examples/backends/echo.py --listen 127.0.0.1:9000
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "backend", "python"))
import vexu_backend as vb  # noqa: E402

PAGE_START = ("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>vexu-echo</title></head>"
              "<body>\n"
              "<h1>vexu-echo</h1>\n")

# A form from a UTF-8 page sends UTF-8, which the page gives back as it came.
CONTENT_TYPE = "text/html; charset=utf-8"


def html_escape(text: str) -> str:
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("'", "&#39;"))


def echo_page(request: vb.Request) -> vb.Answer:
    rows = "".join(f"<tr><td>{html_escape(name)}</td><td>{html_escape(value)}</td></tr>\n"
                   for name, value in request.fields)
    page = (PAGE_START +
            f"<p>Server: {html_escape(request.server)}</p>\n"
            f"<p>Client address: {html_escape(request.client_address)}</p>\n"
            f"<p>Query text: {html_escape(request.query)}</p>\n"
            "<table>\n<tr><th>Name</th><th>Value</th></tr>\n" + rows +
            "</table>\n</body></html>\n")
    return vb.Answer(CONTENT_TYPE).text(page)


def error_page(reason: str) -> vb.Answer:
    return vb.Answer(CONTENT_TYPE).text(PAGE_START + f"<p>Bad request: {html_escape(reason)}</p>\n"
                            "</body></html>\n")


def address_port(text: str) -> tuple[str, int]:
    address, colon, port = text.rpartition(":")
    if not colon or not address or not port.isdigit() or int(port) > 65535:
        raise argparse.ArgumentTypeError(f"not ADDR:PORT: {text!r}")
    return address, int(port)


def bounded(low: int, high: int):
    def parse(text: str) -> int:
        value = int(text)
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{value} is not in {low}..{high}")
        return value
    return parse


def main() -> int:
    parser = argparse.ArgumentParser(prog="echo.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--listen", type=address_port, default=("127.0.0.1", 9000),
                        metavar="ADDR:PORT", help="IPv4 address and port (default "
                        "127.0.0.1:9000; port 0 picks a free port)")
    parser.add_argument("--pending", type=bounded(-2**31, 2**31 - 1), default=0,
                        metavar="N", help="pending count reported to the gateway (default 0)")
    parser.add_argument("--timeout", type=bounded(1, 86400), default=30, metavar="SECONDS",
                        help="drop a connection idle this long (default 30)")
    parser.add_argument("--max-connections", type=bounded(1, 100000), default=256,
                        metavar="N", help="connections served at once (default 256)")
    args = parser.parse_args()
    backend = vb.Backend(echo_page, pending=args.pending, timeout=args.timeout,
                         max_connections=args.max_connections, bad_request=error_page)
    return vb.run(backend, *args.listen, name="echo.py")


if __name__ == "__main__":
    sys.exit(main())
