"""The Python backend kit: payloads and answers on their own, and a kit server
behind the real gateway (vexu-httpd running vexu.so, from VEXU_HTTPD and
VEXU_MODULE)."""

import asyncio
import http.client
import os
import struct
import subprocess
import tempfile
import threading
import unittest

import vexu_backend as vb
from vexu_backend import testing

EAST_KV = b"k\0v\0CGIIP\x00127.0.0.1\0CGIStr\0name=east&k=v" + b"\0" * 9


class Payloads(unittest.TestCase):
    def test_a_payload_of_the_gateway_is_taken_apart(self):
        request = vb.parse_request(EAST_KV)
        self.assertEqual(request, vb.Request("east", [("k", "v")], "127.0.0.1", "name=east&k=v"))
        self.assertEqual(vb.build_payload("name=east&k=v", "127.0.0.1"), EAST_KV)

    def test_build_and_parse_round_trip(self):
        # query, address -> fields as parsed
        cases = [
            ("name=east", "", []),
            ("name=east&", "10.0.0.1", []),
            ("name=east&k=v&k2=", "255.255.255.255", [("k", "v"), ("k2", "")]),
            ("name=&a=1&a=2", "::1", [("a", "1"), ("a", "2")]),
            ("name=east&k=a+b c", "1.2.3.4", [("k", "a+b c")]),
            ("name=east&CGIIP=x&CGIStr=y", "1.2.3.4", [("CGIIP", "x"), ("CGIStr", "y")]),
            ("name=east&" + "&".join(f"f{i}={'v' * i}" for i in range(300)), "10.1.1.1",
             [(f"f{i}", "v" * i) for i in range(300)]),
            (b"name=east&k=caf\xe9", "", [("k", "caf\udce9")]),
        ]
        for query, address, fields in cases:
            with self.subTest(query=query[:40], address=address):
                request = vb.parse_request(vb.build_payload(query, address))
                self.assertEqual(request.client_address, address)
                self.assertEqual(request.fields, fields)
                self.assertEqual(request.query.encode("utf-8", "surrogateescape"),
                                 query if isinstance(query, bytes) else query.encode())
        self.assertEqual(vb.parse_request(vb.build_payload("name=a&b=1&b=2")).values("b"),
                         ["1", "2"])

    def test_a_forged_address_field_does_not_move_the_address(self):
        # The client writes the fields, and they come first: only the end is the gateway's.
        payload = vb.build_payload("name=east&CGIIP=10.9.9.9&CGIStr=forged", "127.0.0.1")
        self.assertTrue(payload.startswith(b"CGIIP\x0010.9.9.9\x00CGIStr\x00forged\x00CGIIP\x00"))
        request = vb.parse_request(payload)
        self.assertEqual(request.client_address, "127.0.0.1")
        self.assertEqual(request.field("CGIIP"), "10.9.9.9")
        self.assertEqual(request.query, "name=east&CGIIP=10.9.9.9&CGIStr=forged")

    def test_what_no_gateway_sends_is_refused_with_the_reason(self):
        good = vb.build_payload("name=east&k=v", "1.2.3.4")
        cases = [
            (b"", "no query text"),
            (b"\0" * 20, "no query text"),
            (b"name=east" + b"\0" * 18, "no CGIStr marker"),
            (b"CGIIP\0\0CGIStx\0name=east" + b"\0" * 18, "no CGIStr marker before"),
            (b"CGIIQ\0\0CGIStr\0name=east" + b"\0" * 18, "no CGIIP marker"),
            (b"CGIIP\0" + b"1" * 16 + b"\0CGIStr\0name=east" + b"\0" * 2, "longer than 15"),
            (good[:-1], "fill after the query text"),
            (good + b"\0", "fill after the query text"),
            (b"CGIIP\0\0CGIStr\0nome=east" + b"\0" * 18, "does not begin with name="),
            (b"CGIIP\0\0CGIStr\0name=east&k" + b"\0" * 18, "not a list of name=value"),
            (b"k\0w\0" + good[4:], "further fields do not match"),
            (good[4:], "further fields do not match"),
        ]
        for payload, reason in cases:
            with self.subTest(payload=payload[:30]):
                with self.assertRaisesRegex(vb.ProtocolError, reason):
                    vb.parse_request(payload)
        for query, address in [("k=v", ""), ("name=east&k", ""), ("name=e\0", ""),
                               ("name=east", "1" * 16)]:
            with self.subTest(query=query), self.assertRaises(vb.ProtocolError):
                vb.build_payload(query, address)


def records(data: bytes) -> list:
    """(code, data) of each record up to the end record, which must end the bytes."""
    out, pos = [], 0
    while True:
        (code,) = struct.unpack_from("<I", data, pos)
        pos += 4
        if code == vb.RECORD_END:
            assert pos == len(data), "bytes after the end record"
            return out
        (length,) = struct.unpack_from("<I", data, pos)
        out.append((code, data[pos + 4:pos + 4 + length]))
        pos += 4 + length


class Answers(unittest.TestCase):
    def test_header_text_comes_first_in_its_own_record(self):
        answer = vb.Answer("text/plain", status=404, headers={"X-A": "1"})
        answer.text("body ").binary(b"\0bin\0").text("more")
        self.assertEqual(records(answer.encode()), [
            (vb.RECORD_TEXT, b"Status: 404 Not Found\r\nContent-Type: text/plain\r\nX-A: 1\r\n"),
            (vb.RECORD_TEXT, b"body "), (vb.RECORD_BINARY, b"\0bin\0"), (vb.RECORD_TEXT, b"more")])
        self.assertEqual(records(vb.Answer(status="299 Odd").encode()),
                         [(vb.RECORD_TEXT, b"Status: 299 Odd\r\nContent-Type: text/html\r\n")])
        self.assertEqual(records(vb.Answer(None, headers=[("Location", "/x")]).encode()),
                         [(vb.RECORD_TEXT, b"Location: /x\r\n")])
        self.assertEqual(vb.pending_count(-2), b"\xfe\xff\xff\xff")

    def test_answers_the_gateway_would_garble_are_refused(self):
        cases = [
            lambda: vb.Answer().text("a\0b"),  # text is cut at a NUL
            lambda: vb.Answer(None),  # no header text: the first body text would be it
            lambda: vb.Answer(headers={"X-Long": "x" * 500}),  # over 512 bytes
            lambda: vb.Answer(headers={"X-Split": "a\r\nSet-Cookie: b"}),
            lambda: vb.Answer(headers={"Bad Name": "v"}),
            lambda: vb.Answer(status=100),
            lambda: vb.Answer(status=600),
            lambda: vb.Answer(status="40x"),
        ]
        for i, make in enumerate(cases):
            with self.subTest(case=i), self.assertRaises(vb.ProtocolError):
                make()
        vb.Answer(headers={"X-Fits": "x" * (512 - len("Content-Type: text/html\r\nX-Fits: \r\n"))})


class Package(unittest.TestCase):
    def test_the_version_is_the_project_s(self):
        self.assertEqual(vb.__version__, os.environ["VEXU_VERSION"])


class TestClientRequests(unittest.TestCase):
    """The test client's requests against the gateway's own message builder."""

    def builder(self, form, address):
        done = subprocess.run([os.environ["VEXU_GATEWAY_REQUEST"], form, address],
                              capture_output=True)
        return done.stdout if done.returncode == 0 else None

    def test_the_same_bytes_as_the_gateway(self):
        cases = [
            ("name=east&k=v", "127.0.0.1"),
            ("name=east", ""),
            ("name=east&", "255.255.255.255"),
            ("name=&x=1&x=2", "1.2.3.4"),
            ("name=east&k=a%2Bb+c&e=caf%E9", "10.0.0.1"),
            ("name%3Deast%26k%3Dv", "10.0.0.1"),        # encoded separators are separators
            ("name=east&k=v%00&more=1", "10.0.0.1"),     # %00 ends the form text
            ("name=east&k=%zz%4", "10.0.0.1"),            # odd escapes, a cut one at the end
            ("name=east&CGIIP=10.9.9.9&CGIStr=forged", "192.0.2.1"),
            ("name=east&" + "&".join(f"f{i}=v{i}" for i in range(500)), "10.0.0.1"),
            ("name=east&k=a%26b", "10.0.0.1"),            # malformed once decoded: 400
            ("nome=east", "10.0.0.1"),                    # not name= first: 400
            ("", "10.0.0.1"),
        ]
        for form, address in cases:
            with self.subTest(form=form[:40]):
                expected = self.builder(form, address)
                if expected is None:
                    with self.assertRaises(vb.ProtocolError):
                        testing.gateway_request(form, address)
                    self.assertEqual(testing.Gateway(lambda r: vb.Answer()).get(form).status, 400)
                else:
                    self.assertEqual(testing.gateway_request(form, address), expected)


# Raw answers, each relayed by the real gateway and decoded by the test client.
def _records(*parts):
    out = b""
    for code, data in parts:
        out += struct.pack("<II", code, len(data)) + data
    return out


T, B = vb.RECORD_TEXT, vb.RECORD_BINARY
RAW_ANSWERS = {
    "plain": _records((T, b"Content-Type: text/plain\r\nX-A: 1\r\n"), (T, b"body")) +
    vb.end_record(),
    "status": _records((T, b"Status: 404 Gone Away\r\nContent-Type: text/plain\r\n"),
                       (T, b"no")) + vb.end_record(),
    "location": _records((T, b"Location: /there\r\n")) + vb.end_record(),
    "no-crlf": _records((T, b"Content-Type: text/plain"), (T, b"lost")) + vb.end_record(),
    "one-record": _records((T, b"Content-Type: text/html\r\n<p>hi</p>")) + vb.end_record(),
    "blank-line": _records((T, b"Content-Type: text/plain\r\n\r\ninside"), (T, b"+after")) +
    vb.end_record(),
    "long-first": _records((T, b"Content-Type: text/plain\r\nX-Pad: " + b"p" * 480 + b"\r\n" +
                            b"spill")) + vb.end_record(),
    "nul-text": _records((T, b"Content-Type: text/plain\r\n"), (T, b"cut\0here"),
                         (B, b"\0bin\0")) + vb.end_record(),
    "empty-first": _records((T, b""), (T, b"Content-Type: text/plain\r\n"), (T, b"x")) +
    vb.end_record(),
    "binary-first": _records((B, b"X-Bin: 1\r\n"), (T, b"Content-Type: text/plain\r\n"),
                             (T, b"x")) + vb.end_record(),
    "owned-fields": _records((T, b"Content-Type: text/plain\r\nServer: mine\r\n"
                              b"Content-Length: 99\r\nBad Line\r\n"), (T, b"ok")) +
    vb.end_record(),
    "end-only": vb.end_record(),
    "bad-status": _records((T, b"Status: 700 Far\r\n")) + vb.end_record(),
    "odd-status": _records((T, b"Status: 20x\r\nContent-Type: text/plain\r\n"), (T, b"s")) +
    vb.end_record(),
    "unknown-code": _records((T, b"Content-Type: text/plain\r\n"), (T, b"so far")) +
    struct.pack("<II", 9, 0),
    "no-end": _records((T, b"Content-Type: text/plain\r\n"), (T, b"dropped")),
    "short": _records((T, b"Content-Type: text/plain\r\n")) + struct.pack("<II", T, 100) + b"x",
}


class BehindTheGateway(unittest.TestCase):
    """A kit server on its own event loop thread, vexu-httpd in front of it."""

    def setUp(self):
        self.loop = asyncio.new_event_loop()
        threading.Thread(target=self.loop.run_forever, daemon=True).start()
        self.calls = []
        self.backend = vb.Backend(self.handle, timeout=5)
        server = asyncio.run_coroutine_threadsafe(self.backend.start(), self.loop).result(10)
        self.addCleanup(self.stop_loop, server)
        port = self.backend_port = server.sockets[0].getsockname()[1]
        self.drive = tempfile.TemporaryDirectory()
        self.addCleanup(self.drive.cleanup)
        with open(os.path.join(self.drive.name, "vexu.ini"), "w") as ini:
            ini.write(f"[kit]\nserver=127.0.0.1, {port}\ntimeout=5\nmaxpending=3\n"
                      "message=\"Kit is busy\"\n")
        self.httpd = subprocess.Popen(
            [os.environ["VEXU_HTTPD"], "--module", os.environ["VEXU_MODULE"], "--listen",
             "127.0.0.1:0", "--drive-c", self.drive.name, "--access-log", "off"],
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.stop_httpd)
        line = self.httpd.stdout.readline()
        self.assertTrue(line.startswith("listening on http://"), line)
        self.port = int(line.rsplit(":", 1)[1].split("/")[0])

    def stop_loop(self, server):
        server.close()
        self.loop.call_soon_threadsafe(self.loop.stop)

    def stop_httpd(self):
        self.httpd.terminate()
        self.assertEqual(self.httpd.wait(20), 0)

    async def handle(self, request):
        self.calls.append(request)
        what = request.field("do")
        if what == "fail":
            raise RuntimeError("the handler broke")
        if what == "status":
            return vb.Answer("text/plain", status=request.field("code")).text("custom")
        if what == "raw":
            return RAW_ANSWERS[request.field("answer")]
        if what == "binary":
            return vb.Answer("application/octet-stream").binary(b"\0\1\2").text("end")
        await asyncio.sleep(0)
        return vb.Answer("text/plain").text(
            f"{request.client_address} {request.fields} {request.query}")

    def get(self, query, whole=False):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        self.addCleanup(conn.close)
        conn.request("GET", "/vexu.dll?" + query)
        response = conn.getresponse()
        if whole:
            return response.status, response.getheaders(), response.read()
        return response.status, response.getheader("Content-Type"), response.read()

    def test_the_test_client_decodes_answers_as_the_gateway_relays_them(self):
        client = testing.Gateway(("127.0.0.1", self.backend_port), timeout=5, maxpending=3,
                                 message="Kit is busy")
        host_fields = {"content-length", "date", "server", "connection", "keep-alive"}

        def same_answer(query):
            # The gateway's and the web server's own pages too, byte for byte.
            status, headers, body = self.get(query, whole=True)
            relayed = client.get(query)
            fields = [(k, v) for k, v in headers if k.lower() not in host_fields]
            self.assertEqual((relayed.status, relayed.fields, relayed.body),
                             (status, fields, body))
            return relayed.outcome

        outcomes = set()
        for name in RAW_ANSWERS:
            with self.subTest(answer=name):
                outcomes.add(same_answer(f"name=kit&do=raw&answer={name}"))
        for query in ["name=kit&k=a%26b", "nome=kit", "name=kit&&k=v", "k=v&name=kit", "", "%00",
                      "name=", "name=&k=v"]:
            with self.subTest(query=query):
                self.assertEqual(same_answer(query), "refused")
        self.assertEqual(outcomes, {"relayed", "failed", "status-refused"})
        self.backend.pending = vb.BUSY
        self.assertEqual(same_answer("name=kit"), "busy")
        self.assertEqual(self.get("name=kit", whole=True)[2], b"Kit is busy")

    def test_answers_reach_the_client(self):
        # query -> status, Content-Type, body
        cases = [
            ("name=kit&k=v", 200, "text/plain", b"127.0.0.1 [('k', 'v')] name=kit&k=v"),
            ("name=kit&CGIIP=10.9.9.9&CGIStr=forged", 200, "text/plain",
             b"127.0.0.1 [('CGIIP', '10.9.9.9'), ('CGIStr', 'forged')] "
             b"name=kit&CGIIP=10.9.9.9&CGIStr=forged"),
            ("name=kit&do=status&code=404", 404, "text/plain", b"custom"),
            ("name=kit&do=status&code=201+Made", 201, "text/plain", b"custom"),
            ("name=kit&do=binary", 200, "application/octet-stream", b"\0\1\2end"),
        ]
        for query, status, content_type, body in cases:
            with self.subTest(query=query):
                self.assertEqual(self.get(query), (status, content_type, body))
        with self.assertLogs("vexu_backend", "ERROR") as logged:
            self.assertEqual(self.get("name=kit&do=fail"), (500, "text/plain", b"internal error\n"))
        self.assertIn("the handler broke", logged.output[0])

    def test_the_pending_count_is_the_authors(self):
        self.assertEqual(self.get("name=kit")[0], 200)
        self.backend.pending = vb.BUSY
        self.assertEqual(self.get("name=kit&k=v"), (503, None, b"Kit is busy"))
        self.backend.pending = lambda: 3  # equal to maxpending: still admitted
        self.assertEqual(self.get("name=kit")[0], 200)
        self.assertEqual(len(self.calls), 2)


if __name__ == "__main__":
    unittest.main()
