#!/usr/bin/env python3
"""Sends the same requests to two backends and compares every byte they answer.

    same_answers.py PORT_A PORT_B    (both on 127.0.0.1; the Python kit on PYTHONPATH)

Exits 0 when all answers are equal, 1 with the first difference otherwise.
"""

import socket
import struct
import sys

from vexu_backend.testing import gateway_request

REQUESTS = [
    gateway_request("name=east&k=%3Cb%3E&x=a%22%27&empty=", "10.0.0.1"),
    gateway_request("name=east&latin=caf%E9&CGIIP=10.9.9.9", "192.0.2.77"),
    gateway_request("name=&", ""),
    gateway_request("name=big&v=" + "x" * 100000, "10.0.0.1"),
    struct.pack("<i", 9) + b"not at al",
    struct.pack("<i", -1),
]


def answer(port: int, request: bytes) -> bytes:
    with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
        conn.sendall(request)
        chunks = []
        while chunk := conn.recv(65536):
            chunks.append(chunk)
    return b"".join(chunks)


def main() -> int:
    a, b = int(sys.argv[1]), int(sys.argv[2])
    for request in REQUESTS:
        first, second = answer(a, request), answer(b, request)
        if first != second or len(first) < 12:
            print(f"request {request[:40]!r}:\n  {first[:200]!r}\n  {second[:200]!r}")
            return 1
    print(f"{len(REQUESTS)} requests, the same answers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
