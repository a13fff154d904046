"""Unit-test a backend without a gateway: requests as the gateway sends them, and
answers as the gateway would relay them to the client.

    import unittest
    import vexu_backend as vb
    from vexu_backend.testing import Gateway

    def hello(request: vb.Request) -> vb.Answer:
        return vb.Answer("text/plain").text(f"hello {request.field('who', 'world')}\\n")

    class HelloTest(unittest.TestCase):
        def test_greets_by_name(self):
            answer = Gateway(hello).get("name=demo&who=Ann")
            self.assertEqual((answer.status, answer.header("Content-Type"), answer.body),
                             (200, "text/plain", b"hello Ann\\n"))

Gateway(backend) takes a Backend, a handler (wrapped in a Backend), or the
(host, port) of a backend running elsewhere. get() sends one form text as a GET's
query would carry it (URL-encoded; the gateway decodes it) and returns a Relayed:
the status, header fields and body the client would get, or the gateway's own
answer (400 for a malformed form, 503 busy, 502 failure) with its outcome. Every
form goes to the backend under test, whatever server name it holds.
"""

from __future__ import annotations

import asyncio
import struct
from dataclasses import dataclass, field as dataclass_field
from http import HTTPStatus
from typing import Callable, Union

from . import (RECORD_BINARY, RECORD_END, RECORD_TEXT, Backend, _close_writer, build_payload,
               ProtocolError)

__all__ = ["decode_form", "gateway_request", "gateway_page", "host_error_page", "Exchange",
           "Relayed", "relay", "Gateway"]

_PIECE = 512  # the gateway reads records in pieces of this size
_MAX_PENDING = 0x7FFFFFFF  # maxpending's default: no limit
# Fields the web server sets itself; a backend's are dropped.
_HOST_OWNED = {"content-length", "transfer-encoding", "connection", "keep-alive",
               "proxy-connection", "upgrade", "te", "trailer", "date", "server"}
_TCHAR = set(b"!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")
_MAX_FIELD_LINE = 8190


# The gateway's own pages: its text inside the module's frame, as it stands.
_PAGE_HEAD = b"<html><head><title>Default MFC Web Server Extension</title></head><body>"
_PAGE_END = b"</body></html>"
_MALFORMED_TEXT = (b"Request Command Error!<p>The form data must be name=value pairs joined "
                   b"by &amp;. It is decoded before it is split, so an &amp; or = inside a "
                   b"value (sent as %26 or %3D) splits it where it should not, as do an "
                   b"empty pair (&amp;&amp;) and a name without =.<p>")
_NOT_NAME_TEXT = b"First argument must be 'name=servername'<p>"
_NO_SERVER_TEXT = b"Server no find.<p>"
# No form text at all is the module's own dispatch error: its message, unframed.
_NO_TEXT_PAGE = b'Bad request: the command does not take the parameters "".</body></html>'


def gateway_page(text: Union[str, bytes]) -> bytes:
    """The body of a page the gateway answers itself: the text as it stands (the
    server's message is not escaped) inside the module's HTML frame."""
    raw = text.encode("utf-8", "surrogateescape") if isinstance(text, str) else bytes(text)
    return _PAGE_HEAD + raw + _PAGE_END


def host_error_page(status: int) -> tuple[list[tuple[str, str]], bytes]:
    """The header fields and body of the web server's own error page for a status."""
    title = f"{status} {HTTPStatus(status).phrase}"
    fields = [("Content-Type", "text/html")]
    if status == 503:
        fields.append(("Retry-After", "1"))
    return fields, f"<html><head><title>{title}</title></head><body><h1>{title}</h1></body></html>\r\n".encode()


def _hex_digit(byte: int) -> int:
    # As the gateway reads one: any byte gives some value, so "%zz" is a byte too.
    c = byte - 256 if byte >= 128 else byte
    if 48 <= c <= 57:
        return c - 48
    if 97 <= c <= 102:
        return c - 87
    return c - 48 if c < 65 else c - 55


def decode_form(form: Union[str, bytes]) -> bytes:
    """The form text after the gateway's URL-decoding: '+' is a space, %XY a byte,
    and a decoded NUL ends the text."""
    text = form.encode("utf-8", "surrogateescape") if isinstance(form, str) else bytes(form)
    text = text.split(b"\0", 1)[0]
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c == ord("+"):
            out.append(ord(" "))
            i += 1
        elif c == ord("%") and i + 2 < len(text):
            out.append((16 * _hex_digit(text[i + 1]) + _hex_digit(text[i + 2])) & 0xFF)
            i += 3
        else:
            out.append(c)
            i += 1
    return bytes(out).split(b"\0", 1)[0]


def _refusal(decoded: bytes) -> tuple[str, bytes] | None:
    """Why the gateway answers 400 itself to a form, and its page text; or None."""
    try:
        build_payload(decoded, "")
    except ProtocolError:
        pass
    else:
        return None
    pairs = decoded.split(b"&")
    if pairs and pairs[-1] == b"" and len(pairs) > 1:
        pairs.pop()
    well_formed = decoded == b"" or all(
        p.count(b"=") == 1 and not p.startswith(b"=") for p in pairs)
    return (("Request Command Error!", _MALFORMED_TEXT) if not well_formed
            else ("First argument must be 'name=servername'", _NOT_NAME_TEXT))


def _own_page(form: Union[str, bytes]) -> Relayed | None:
    """The page the gateway answers itself to a form before any exchange, or None."""
    html = [("Content-Type", "text/html")]
    raw = form.encode("utf-8", "surrogateescape") if isinstance(form, str) else bytes(form)
    if raw.split(b"\0", 1)[0] == b"":
        return Relayed(400, html, _NO_TEXT_PAGE, "refused", "no form text")
    decoded = decode_form(form)
    reason = _refusal(decoded)
    if reason is not None:
        return Relayed(400, html, gateway_page(reason[1]), "refused", reason[0])
    if decoded.split(b"&", 1)[0] == b"name=":
        return Relayed(404, html, gateway_page(_NO_SERVER_TEXT), "refused", "no server name")
    return None


def gateway_request(form: Union[str, bytes], client_address: str = "127.0.0.1") -> bytes:
    """The bytes the gateway sends after the pending count for this URL-encoded form
    text: the payload length, then the payload. Raises ProtocolError for a form the
    gateway answers itself (400) and an address over 15 characters."""
    decoded = decode_form(form)
    reason = _refusal(decoded)
    if reason is not None:
        raise ProtocolError(f"the gateway answers 400 itself: {reason[0]}")
    payload = build_payload(decoded, client_address)
    return struct.pack("<i", len(payload)) + payload


@dataclass
class Exchange:
    """What a backend sent in one exchange, as the gateway read it."""

    pending: int | None = None
    records: list[tuple[int, bytes]] = dataclass_field(default_factory=list)
    # "end", "busy" (closed by the gateway after the pending count), "closed",
    # "timeout", or "bad-record" (a code other than 8, 10, 11 and the word after it)
    how: str = "closed"


@dataclass(frozen=True)
class Relayed:
    """The client's answer: status, header fields, body, and how the exchange went."""

    status: int
    fields: list[tuple[str, str]]
    body: bytes
    # "relayed", "busy" (503, the message alone), "failed" (502, the failure page
    # around the message), "refused" (400 before any exchange, the gateway's page;
    # 404 for an empty server name),
    # or "status-refused" (the web server's 500 page for a Status outside 200-599)
    outcome: str
    reason: str = ""
    notes: list[str] = dataclass_field(default_factory=list)

    def header(self, name: str, default: str | None = None) -> str | None:
        """The value of the first field of that name, in any case."""
        for key, value in self.fields:
            if key.lower() == name.lower():
                return value
        return default

    @property
    def text(self) -> str:
        return self.body.decode("utf-8", "surrogateescape")


def _field_line(line: bytes) -> tuple[str, str] | None:
    colon = line.find(b":")
    if colon <= 0 or len(line) > _MAX_FIELD_LINE or not all(c in _TCHAR for c in line[:colon]):
        return None
    value = line[colon + 1:].strip(b" \t")
    if any(c < 0x20 and c != 9 or c == 0x7F for c in value):
        return None
    return (line[:colon].decode("latin-1"), value.decode("utf-8", "surrogateescape"))


def _status_value(value: str) -> tuple[int, str] | None:
    if len(value) < 3 or not value[:3].isdigit() or not value[:3].isascii():
        return None
    if len(value) > 3 and value[3] not in " \t":
        return None
    return int(value[:3]), value[3:].strip(" \t")


def relay(exchange: Exchange, *, maxpending: int = _MAX_PENDING,
          message: str = "") -> Relayed:
    """The answer the client gets for an exchange, as the gateway and its web
    server make it: the first text piece (up to 512 bytes of the first text record
    that has any) is the header text, later text is body cut at NULs, binary
    records are body; a Status field sets the status, a Location makes it 302."""
    if exchange.pending is not None and exchange.pending > maxpending:
        return Relayed(503, [], message.encode(), "busy", "pending count above maxpending")
    if exchange.how not in ("end", "bad-record") or exchange.pending is None:
        return Relayed(502, [("Content-Type", "text/html")], gateway_page(message), "failed",
                       exchange.how if exchange.pending is not None else
                       f"no pending count ({exchange.how})")
    written = bytearray()
    header_end: int | None = None
    for code, data in exchange.records:
        for begin in range(0, len(data), _PIECE):
            piece = data[begin:begin + _PIECE]
            if code == RECORD_TEXT:
                written += piece.split(b"\0", 1)[0]
                if header_end is None:
                    header_end = len(written)
            else:
                written += piece
    head_length = header_end or 0
    # The web server ends the header text with CR LF; the header block runs to the
    # first empty line, which may lie in the body, or takes everything.
    output = bytes(written[:head_length]) + b"\r\n" + bytes(written[head_length:])
    fields: list[tuple[str, str]] = []
    notes: list[str] = []
    body = b""
    pos = 0
    while pos < len(output):
        end = output.find(b"\n", pos)
        if end < 0:
            break
        line = output[pos:end]
        pos = end + 1
        if line.endswith(b"\r"):
            line = line[:-1]
        if not line:
            body = output[pos:]
            break
        parsed = _field_line(line)
        if parsed is None:
            notes.append(f"dropped a line that is not a header field: {line[:60]!r}")
        elif parsed[0].lower() not in _HOST_OWNED:
            fields.append(parsed)
    status = 200
    asked = [value for name, value in fields if name.lower() == "status"]
    fields = [(name, value) for name, value in fields if name.lower() != "status"]
    if asked:
        parsed_status = _status_value(asked[0])
        if parsed_status is None:
            notes.append(f"dropped a Status line that is not \"NNN reason\": {asked[0]!r}")
        elif not 200 <= parsed_status[0] <= 599:
            return Relayed(500, *host_error_page(500), "status-refused", f"Status {asked[0]}",
                           notes)
        else:
            status = parsed_status[0]
    elif any(name.lower() == "location" for name, _ in fields):
        status = 302
    if status in (204, 304):
        body = b""
    return Relayed(status, fields, body, "relayed", HTTPStatus(status).phrase
                   if status in HTTPStatus._value2member_map_ else "", notes)


async def _read_exchange(reader: asyncio.StreamReader, writer: asyncio.StreamWriter,
                         request: bytes, maxpending: int) -> Exchange:
    got = Exchange()
    try:
        (got.pending,) = struct.unpack("<i", await reader.readexactly(4))
        if got.pending > maxpending:
            got.how = "busy"
            return got
        writer.write(request)
        await writer.drain()
        while True:
            (code,) = struct.unpack("<I", await reader.readexactly(4))
            if code == RECORD_END:
                got.how = "end"
                return got
            if code not in (RECORD_TEXT, RECORD_BINARY):
                await reader.readexactly(4)
                got.how = "bad-record"
                return got
            (length,) = struct.unpack("<I", await reader.readexactly(4))
            got.records.append((code, await reader.readexactly(length)))
    except (asyncio.IncompleteReadError, ConnectionError):
        got.how = "closed"
        return got


class Gateway:
    """Sends requests to one backend as the gateway does, with one server's
    settings from vexu.ini: timeout (seconds for the whole exchange), maxpending
    and message."""

    def __init__(self, backend: Union[Backend, Callable, tuple[str, int]], *,
                 timeout: float = 10.0, maxpending: int = _MAX_PENDING,
                 message: str = "The server is busy."):
        if isinstance(backend, tuple):
            self.backend, self.address = None, backend
        else:
            self.backend = backend if isinstance(backend, Backend) else Backend(backend)
            self.address = None
        self.timeout = timeout
        self.maxpending = maxpending
        self.message = message

    def get(self, form: Union[str, bytes], client_address: str = "127.0.0.1") -> Relayed:
        """The client's answer to a GET of this URL-encoded form text."""
        return asyncio.run(self.get_async(form, client_address))

    async def get_async(self, form: Union[str, bytes],
                        client_address: str = "127.0.0.1") -> Relayed:
        """get() for a test that runs its own event loop."""
        page = _own_page(form)
        if page is not None:
            return page
        got = await self.exchange(gateway_request(form, client_address))
        return relay(got, maxpending=self.maxpending, message=self.message)

    async def exchange(self, request: bytes) -> Exchange:
        """One exchange with these request bytes (length and payload), within the
        timeout."""
        server = None
        if self.backend is not None:
            server = await self.backend.start("127.0.0.1", 0)
            address = server.sockets[0].getsockname()[:2]
        else:
            address = self.address
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection(*address), self.timeout)
        except (OSError, asyncio.TimeoutError):
            if server is not None:
                server.close()
            return Exchange(how="closed")
        try:
            return await asyncio.wait_for(
                _read_exchange(reader, writer, request, self.maxpending), self.timeout)
        except asyncio.TimeoutError:
            return Exchange(how="timeout")
        finally:
            await _close_writer(writer)
            if server is not None:
                server.close()
                await server.wait_closed()
                await self.backend.finish()
