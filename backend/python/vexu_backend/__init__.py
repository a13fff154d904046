"""Write a backend for the vexu gateway in Python (standard library only, 3.11+).

Install it with `pip install backend/python` (or Debian's python3-vexu-backend);
vexu_backend.testing exchanges requests with a backend as the gateway does, for
unit tests.

    import vexu_backend as vb

    def hello(request: vb.Request) -> vb.Answer:
        name = request.field("who", "world")
        return vb.Answer(content_type="text/plain").text(f"hello {name}\\n")

    vb.run(vb.Backend(hello), "127.0.0.1", 9000)

One TCP connection carries one request. The backend sends its pending count; the
gateway closes if that is above the server's maxpending, otherwise it sends the
request, and the backend answers with records: the header text first, in its own
text record, then text and binary records for the body, then the end record.

Texts come as str decoded from UTF-8 with "surrogateescape", so bytes that are not
UTF-8 survive: text.encode("utf-8", "surrogateescape") gives back the exact bytes.
"""

from __future__ import annotations

import asyncio
import inspect
import logging
import signal
import struct
import sys
from dataclasses import dataclass, field as dataclass_field
from http import HTTPStatus
from typing import Awaitable, Callable, Iterable, Mapping, Union

__version__ = "1.1"  # the project's version; a test keeps the two equal

__all__ = [
    "RECORD_END", "RECORD_TEXT", "RECORD_BINARY", "BUSY", "MAX_HEADER_TEXT",
    "MAX_PAYLOAD", "ProtocolError", "Request", "parse_request", "build_payload",
    "pending_count", "text_record", "binary_record", "end_record", "Answer",
    "Backend", "run",
]

RECORD_END = 8
RECORD_TEXT = 10
RECORD_BINARY = 11

# The first text piece of an answer, at most this long, is its header text.
MAX_HEADER_TEXT = 512
# The largest request this kit takes; the gateway could build larger ones only
# from form data of more than 5 MiB.
MAX_PAYLOAD = 16 * 1024 * 1024
MAX_ADDRESS = 15
# A pending count above every maxpending but the default (no limit): the gateway
# answers with the server's busy message and never sends the request.
BUSY = 0x7FFFFFFF

_ADDRESS_MARKER = b"CGIIP\0"
_QUERY_MARKER = b"CGIStr\0"
_NAME_PREFIX = b"name="
_FILL_BASE = 18

log = logging.getLogger("vexu_backend")


class ProtocolError(ValueError):
    """A payload that is not what a gateway sends, or an answer it would garble."""


def _text(data: bytes) -> str:
    return data.decode("utf-8", "surrogateescape")


def _bytes(text: Union[str, bytes]) -> bytes:
    return text if isinstance(text, bytes) else text.encode("utf-8", "surrogateescape")


# ---------------------------------------------------------------------------
# The request


@dataclass(frozen=True)
class Request:
    """One forwarded request, taken apart."""

    server: str                   # the value of the form's leading name= field
    fields: list[tuple[str, str]]  # the fields after it, in order, repeats kept
    client_address: str            # as the web server saw it; "" when unknown
    query: str                     # the whole decoded form text, & and = intact

    def field(self, name: str, default: str | None = None) -> str | None:
        """The value of the first field of that name."""
        for key, value in self.fields:
            if key == name:
                return value
        return default

    def values(self, name: str) -> list[str]:
        """Every value of fields of that name, in order."""
        return [value for key, value in self.fields if key == name]


def _is_well_formed(text: bytes) -> bool:
    # What the gateway forwards: name=value pairs joined by single '&', one final
    # '&' allowed, names never empty, one '=' per pair.
    if not text:
        return True
    pairs = text.split(b"&")
    if pairs[-1] == b"":
        pairs.pop()
    return all(pair.count(b"=") == 1 and not pair.startswith(b"=") for pair in pairs)


def _further_fields(query: bytes) -> tuple[bytes, bytes]:
    """The server name, and the fields after it as the gateway lays them out."""
    end = query.find(b"&", len(_NAME_PREFIX))
    if end < 0:
        return query[len(_NAME_PREFIX):], b""
    rest = query[end + 1:]
    return query[len(_NAME_PREFIX):end], rest.replace(b"&", b"\0").replace(b"=", b"\0") + b"\0"


def parse_request(payload: bytes) -> Request:
    """Takes a request payload apart, reading it from its end.

    The payload is the fields after name=SERVER as NUL-separated names and values,
    then "CGIIP" NUL address NUL "CGIStr" NUL query, then 18 - len(address) NULs.
    The fields come first and the client writes them: a form such as
    name=east&CGIIP=10.9.9.9 puts a forged "CGIIP" marker in front of the real one.
    Only the part after the query text is the gateway's own, so the address is
    found by working back from the end, and the fields are taken from the query
    text and checked against the front. Raises ProtocolError for anything else.
    """
    payload = bytes(payload)
    if len(payload) > MAX_PAYLOAD:
        raise ProtocolError("payload too long")
    body = payload.rstrip(b"\0")
    if not body:
        raise ProtocolError("no query text")
    fill = len(payload) - len(body)
    query_begin = body.rfind(b"\0") + 1
    if query_begin == 0:
        raise ProtocolError("no CGIStr marker")
    query = body[query_begin:]
    marker_begin = query_begin - len(_QUERY_MARKER)
    if marker_begin < 1 or body[marker_begin:query_begin] != _QUERY_MARKER \
            or body[marker_begin - 1] != 0:
        raise ProtocolError("no CGIStr marker before the query text")
    address_end = marker_begin - 1
    address_begin = body.rfind(b"\0", 0, address_end) + 1
    if address_end == 0 or address_begin < len(_ADDRESS_MARKER) or \
            body[address_begin - len(_ADDRESS_MARKER):address_begin] != _ADDRESS_MARKER:
        raise ProtocolError("no CGIIP marker before the client address")
    address = body[address_begin:address_end]
    if len(address) > MAX_ADDRESS:
        raise ProtocolError("client address longer than 15 characters")
    if fill != _FILL_BASE - len(address):
        raise ProtocolError("fill after the query text does not match the address length")
    if not query.startswith(_NAME_PREFIX):
        raise ProtocolError("query text does not begin with name=")
    if not _is_well_formed(query):
        raise ProtocolError("query text is not a list of name=value pairs")
    server, expected = _further_fields(query)
    if body[:address_begin - len(_ADDRESS_MARKER)] != expected:
        raise ProtocolError("further fields do not match the query text")

    fields = []
    rest = query.split(b"&", 1)[1] if b"&" in query else b""
    for pair in rest.split(b"&"):
        if pair:
            name, value = pair.split(b"=", 1)
            fields.append((_text(name), _text(value)))
    return Request(_text(server), fields, _text(address), _text(query))


def build_payload(query: Union[str, bytes], client_address: Union[str, bytes] = "") -> bytes:
    """The payload a gateway sends for a decoded form text; for tests and tools.

    Raises ProtocolError for a text the gateway would not forward (it does not
    begin with name=, is no list of name=value pairs, holds a NUL) or an address
    over 15 characters.
    """
    query, address = _bytes(query), _bytes(client_address)
    if b"\0" in query or b"\0" in address or len(address) > MAX_ADDRESS:
        raise ProtocolError("not a query text and address the gateway sends")
    if not query.startswith(_NAME_PREFIX) or not _is_well_formed(query):
        raise ProtocolError("the gateway does not forward this query text")
    _, further = _further_fields(query)
    return (further + _ADDRESS_MARKER + address + b"\0" + _QUERY_MARKER + query +
            b"\0" * (_FILL_BASE - len(address)))


# ---------------------------------------------------------------------------
# The answer


def pending_count(count: int) -> bytes:
    """The first four bytes of every exchange; BUSY makes the gateway refuse."""
    return struct.pack("<i", count)


def text_record(data: Union[str, bytes]) -> bytes:
    """A text record. The gateway cuts text at a NUL: send such bytes as binary."""
    data = _bytes(data)
    if b"\0" in data:
        raise ProtocolError("a text record holds a NUL byte; the gateway would cut it there")
    return struct.pack("<II", RECORD_TEXT, len(data)) + data


def binary_record(data: bytes) -> bytes:
    """A binary record: its bytes go to the body as they are."""
    data = bytes(data)
    return struct.pack("<II", RECORD_BINARY, len(data)) + data


def end_record() -> bytes:
    return struct.pack("<I", RECORD_END)


async def _close_writer(writer: asyncio.StreamWriter) -> None:
    """Closes a connection whose peer may already have gone."""
    writer.close()
    try:
        await writer.wait_closed()
    except ConnectionError:
        pass


def _header_line(name: str, value: str) -> str:
    for part in (name, value):
        if any(c in part for c in "\r\n\0"):
            raise ProtocolError(f"a header line holds CR, LF or NUL: {name!r}")
    if not name or ":" in name or " " in name:
        raise ProtocolError(f"not a header field name: {name!r}")
    return f"{name}: {value}\r\n"


class Answer:
    """An answer: its header text and its body, encoded as the gateway wants it.

    status sets the HTTP status (404, or "404 Not Here"); without it the answer is
    200, or 302 when headers hold a Location. The header text (Status, Content-Type
    and headers) goes in a record of its own; it must not be empty and must fit in
    512 bytes, because the first 512 bytes of the first text record are the header
    text, whatever they hold.
    """

    def __init__(self, content_type: str | None = "text/html", *,
                 status: Union[int, str, None] = None,
                 headers: Union[Mapping[str, str], Iterable[tuple[str, str]], None] = None):
        lines = []
        if status is not None:
            code = str(status)
            if isinstance(status, int) and status in HTTPStatus._value2member_map_:
                code = f"{status} {HTTPStatus(status).phrase}"
            digits = code[:3]
            if not (digits.isdigit() and 200 <= int(digits) <= 599 and
                    (len(code) == 3 or code[3] == " ")):
                raise ProtocolError(f"not a status of 200 to 599: {status!r}")
            lines.append(_header_line("Status", code))
        if content_type is not None:
            lines.append(_header_line("Content-Type", content_type))
        items = headers.items() if isinstance(headers, Mapping) else (headers or ())
        lines.extend(_header_line(name, value) for name, value in items)
        self.header_text = "".join(lines).encode("utf-8", "surrogateescape")
        if not self.header_text:
            raise ProtocolError("an answer needs header text: a content type or a header")
        if len(self.header_text) > MAX_HEADER_TEXT:
            raise ProtocolError(f"header text of {len(self.header_text)} bytes; at most "
                                f"{MAX_HEADER_TEXT} become header text")
        self._body: list[bytes] = []

    def text(self, data: Union[str, bytes]) -> "Answer":
        """Appends body text (no NUL bytes)."""
        self._body.append(text_record(data))
        return self

    def binary(self, data: bytes) -> "Answer":
        """Appends body bytes, any bytes."""
        self._body.append(binary_record(data))
        return self

    def encode(self) -> bytes:
        """The records: header text, body records, end."""
        return text_record(self.header_text) + b"".join(self._body) + end_record()


# ---------------------------------------------------------------------------
# The server

Handler = Callable[[Request], Union[Answer, bytes, Awaitable[Union[Answer, bytes]]]]


@dataclass
class Backend:
    """Serves the gateway's connections with a handler, on asyncio.

    handler(request) returns an Answer (or the encoded bytes), directly or as a
    coroutine. pending is what each exchange reports first: a number, or a
    function called at each connection. By default it is in_flight, the number of
    requests being handled right now. Set it to BUSY to turn requests away.
    A handler that raises is logged, and the gateway gets an answer with status
    500; a request that cannot be parsed gets bad_request(reason).
    """

    handler: Handler
    pending: Union[int, Callable[[], int], None] = None
    timeout: float = 30.0        # seconds a read or a write may wait
    max_connections: int = 256   # connections served at once; others wait
    bad_request: Callable[[str], Answer] | None = None
    in_flight: int = dataclass_field(default=0, init=False)

    def __post_init__(self) -> None:
        self._slots = asyncio.Semaphore(self.max_connections)
        self._connections: set[asyncio.Task] = set()

    def current_pending(self) -> int:
        if self.pending is None:
            return self.in_flight
        return self.pending() if callable(self.pending) else self.pending

    async def start(self, host: str = "127.0.0.1", port: int = 0) -> asyncio.Server:
        """Listens; port 0 picks a free one (server.sockets[0].getsockname())."""
        return await asyncio.start_server(self._serve, host, port)

    async def finish(self) -> None:
        """Waits for the connections in progress (each is bounded by timeout)."""
        while self._connections:
            await asyncio.gather(*self._connections, return_exceptions=True)

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        task = asyncio.current_task()
        self._connections.add(task)
        try:
            await self._serve_slot(reader, writer)
        finally:
            self._connections.discard(task)

    async def _serve_slot(self, reader: asyncio.StreamReader,
                          writer: asyncio.StreamWriter) -> None:
        async with self._slots:
            try:
                await self._exchange(reader, writer)
            except (asyncio.TimeoutError, ConnectionError, asyncio.IncompleteReadError):
                pass  # the gateway left, or went silent: nothing to answer
            finally:
                await _close_writer(writer)

    async def _exchange(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        writer.write(pending_count(self.current_pending()))
        await asyncio.wait_for(writer.drain(), self.timeout)
        try:
            head = await asyncio.wait_for(reader.readexactly(4), self.timeout)
        except asyncio.IncompleteReadError:
            return  # busy for this gateway: it closed after the pending count
        (length,) = struct.unpack("<i", head)
        if length < 0 or length > MAX_PAYLOAD:
            answer = self._bad_request("request length out of range")
        else:
            payload = await asyncio.wait_for(reader.readexactly(length), self.timeout)
            try:
                request = parse_request(payload)
            except ProtocolError as error:
                answer = self._bad_request(str(error))
            else:
                answer = await self._handle(request)
        writer.write(answer if isinstance(answer, bytes) else answer.encode())
        await asyncio.wait_for(writer.drain(), self.timeout)

    def _bad_request(self, reason: str) -> Answer:
        if self.bad_request is not None:
            return self.bad_request(reason)
        return Answer("text/plain", status=400).text(f"bad request: {reason}\n")

    async def _handle(self, request: Request) -> Union[Answer, bytes]:
        self.in_flight += 1
        try:
            result = self.handler(request)
            if inspect.isawaitable(result):
                result = await result
            if not isinstance(result, (Answer, bytes)):
                raise TypeError(f"the handler returned {type(result).__name__}, not an Answer")
            return result
        except Exception:
            log.exception("the handler failed on %r", request.query)
            return Answer("text/plain", status=500).text("internal error\n")
        finally:
            self.in_flight -= 1


def run(backend: Backend, host: str = "127.0.0.1", port: int = 9000,
        name: str = "backend") -> int:
    """Serves until SIGINT or SIGTERM, after printing "listening on HOST:PORT".

    Connections in progress finish before it returns 0.
    """
    async def main() -> int:
        try:
            server = await backend.start(host, port)
        except OSError as error:
            print(f"{name}: cannot listen on {host}:{port}: {error.strerror}", file=sys.stderr)
            return 1
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(sig, stop.set)
        address, bound = server.sockets[0].getsockname()[:2]
        print(f"listening on {address}:{bound}", flush=True)
        await stop.wait()
        server.close()
        await server.wait_closed()
        await backend.finish()
        return 0

    return asyncio.run(main())
