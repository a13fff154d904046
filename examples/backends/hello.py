#!/usr/bin/env python3
"""The smallest useful backend on the Python kit: greets the form's "who" field.

    python3 examples/backends/hello.py [PORT]
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "backend", "python"))
import vexu_backend as vb  # noqa: E402


def hello(request: vb.Request) -> vb.Answer:
    who = request.field("who")
    if not who:
        return vb.Answer("text/plain", status=400).text("say who=NAME\n")
    return vb.Answer("text/plain").text(f"Hello, {who}, from {request.client_address}\n")


if __name__ == "__main__":
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 9000
    sys.exit(vb.run(vb.Backend(hello), "127.0.0.1", port, name="hello.py"))
