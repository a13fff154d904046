#!/usr/bin/env python3
"""A backend's unit test on the kit's test client: hello.py's handler gets its
requests as the gateway sends them, and each answer is checked as the client of
the gateway would get it. No gateway runs.

    python3 -m unittest examples/backends/test_hello.py
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hello  # noqa: E402
from vexu_backend.testing import Gateway  # noqa: E402


class HelloTest(unittest.TestCase):
    def test_greets_the_form_s_who_from_the_client_address(self):
        answer = Gateway(hello.hello).get("name=demo&who=Ann+Lee", client_address="192.0.2.7")
        self.assertEqual(answer.status, 200)
        self.assertEqual(answer.header("Content-Type"), "text/plain")
        self.assertEqual(answer.text, "Hello, Ann Lee, from 192.0.2.7\n")

    def test_asks_for_who_with_a_400(self):
        answer = Gateway(hello.hello).get("name=demo")
        self.assertEqual((answer.status, answer.text), (400, "say who=NAME\n"))

    def test_a_forged_address_field_is_not_taken(self):
        answer = Gateway(hello.hello).get("name=demo&CGIIP=10.9.9.9&who=Eve", "192.0.2.7")
        self.assertEqual(answer.text, "Hello, Eve, from 192.0.2.7\n")


if __name__ == "__main__":
    unittest.main()
