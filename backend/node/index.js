// Write a backend for the vexu gateway in Node.js (18 or later, no dependencies).
//
//   import { Answer, Backend } from "vexu-backend";
//
//   const backend = new Backend((request) =>
//     new Answer("text/plain").text(`hello ${request.field("who") ?? "world"}\n`));
//   await backend.listen(9000, "127.0.0.1");
//
// One TCP connection carries one request. The backend sends its pending count; the
// gateway closes if that is above the server's maxpending, otherwise it sends the
// request, and the backend answers with records: the header text first, in its own
// text record, then text and binary records for the body, then the end record.
//
// Texts are strings decoded from UTF-8; the exact bytes of each are kept beside
// them (request.raw), since a form may carry bytes that are not UTF-8.

import net from "node:net";
import { STATUS_CODES } from "node:http";

export const RECORD_END = 8;
export const RECORD_TEXT = 10;
export const RECORD_BINARY = 11;
// The first text piece of an answer, at most this long, is its header text.
export const MAX_HEADER_TEXT = 512;
// The largest request this kit takes; the gateway builds larger ones only from
// form data of more than 5 MiB.
export const MAX_PAYLOAD = 16 * 1024 * 1024;
export const MAX_ADDRESS = 15;
// A pending count above every maxpending but the default (no limit): the gateway
// answers with the server's busy message and never sends the request.
export const BUSY = 0x7fffffff;

const ADDRESS_MARKER = Buffer.from("CGIIP\0", "latin1");
const QUERY_MARKER = Buffer.from("CGIStr\0", "latin1");
const NAME_PREFIX = Buffer.from("name=", "latin1");
const FILL_BASE = 18;
const AMP = 0x26;
const EQ = 0x3d;

/** A payload that is not what a gateway sends, or an answer it would garble. */
export class ProtocolError extends Error {
  constructor(message) {
    super(message);
    this.name = "ProtocolError";
  }
}

const bytes = (data) => (Buffer.isBuffer(data) ? data : Buffer.from(data, "utf8"));

function split(buffer, byte) {
  const parts = [];
  let begin = 0;
  for (let at = buffer.indexOf(byte); at >= 0; at = buffer.indexOf(byte, begin)) {
    parts.push(buffer.subarray(begin, at));
    begin = at + 1;
  }
  parts.push(buffer.subarray(begin));
  return parts;
}

// What the gateway forwards: name=value pairs joined by single '&', one final '&'
// allowed, names never empty, one '=' per pair.
function isWellFormed(text) {
  if (text.length === 0) return true;
  const pairs = split(text, AMP);
  if (pairs[pairs.length - 1].length === 0) pairs.pop();
  return pairs.every((pair) => split(pair, EQ).length === 2 && pair[0] !== EQ);
}

// The server name, and the fields after it as the gateway lays them out.
function furtherFields(query) {
  const end = query.indexOf(AMP, NAME_PREFIX.length);
  if (end < 0) return [query.subarray(NAME_PREFIX.length), Buffer.alloc(0)];
  const rest = Buffer.from(query.subarray(end + 1));
  for (let i = 0; i < rest.length; i++) if (rest[i] === AMP || rest[i] === EQ) rest[i] = 0;
  return [query.subarray(NAME_PREFIX.length, end), Buffer.concat([rest, Buffer.alloc(1)])];
}

/** One forwarded request, taken apart. */
export class Request {
  constructor(server, fields, clientAddress, query) {
    this.raw = { server, fields, clientAddress, query };
    this.server = server.toString("utf8");
    this.fields = fields.map(([name, value]) => [name.toString("utf8"), value.toString("utf8")]);
    this.clientAddress = clientAddress.toString("utf8");
    this.query = query.toString("utf8");
  }

  /** The value of the first field of that name, or undefined. */
  field(name) {
    return this.fields.find(([key]) => key === name)?.[1];
  }

  /** Every value of fields of that name, in order. */
  values(name) {
    return this.fields.filter(([key]) => key === name).map(([, value]) => value);
  }
}

/**
 * Takes a request payload apart, reading it from its end.
 *
 * The payload is the fields after name=SERVER as NUL-separated names and values,
 * then "CGIIP" NUL address NUL "CGIStr" NUL query, then 18 - len(address) NULs.
 * The fields come first and the client writes them: a form such as
 * name=east&CGIIP=10.9.9.9 puts a forged "CGIIP" marker in front of the real one.
 * Only the part after the query text is the gateway's own, so the address is found
 * by working back from the end, and the fields are taken from the query text and
 * checked against the front. Throws ProtocolError for anything else.
 */
export function parseRequest(payload) {
  payload = bytes(payload);
  if (payload.length > MAX_PAYLOAD) throw new ProtocolError("payload too long");
  let bodyEnd = payload.length;
  while (bodyEnd > 0 && payload[bodyEnd - 1] === 0) bodyEnd--;
  if (bodyEnd === 0) throw new ProtocolError("no query text");
  const body = payload.subarray(0, bodyEnd);
  const fill = payload.length - bodyEnd;
  const queryBegin = body.lastIndexOf(0) + 1;
  if (queryBegin === 0) throw new ProtocolError("no CGIStr marker");
  const query = body.subarray(queryBegin);
  const markerBegin = queryBegin - QUERY_MARKER.length;
  if (markerBegin < 1 || !body.subarray(markerBegin, queryBegin).equals(QUERY_MARKER) ||
      body[markerBegin - 1] !== 0) {
    throw new ProtocolError("no CGIStr marker before the query text");
  }
  const addressEnd = markerBegin - 1;
  const addressBegin = addressEnd === 0 ? 0 : body.lastIndexOf(0, addressEnd - 1) + 1;
  if (addressEnd === 0 || addressBegin < ADDRESS_MARKER.length ||
      !body.subarray(addressBegin - ADDRESS_MARKER.length, addressBegin).equals(ADDRESS_MARKER)) {
    throw new ProtocolError("no CGIIP marker before the client address");
  }
  const address = body.subarray(addressBegin, addressEnd);
  if (address.length > MAX_ADDRESS) {
    throw new ProtocolError("client address longer than 15 characters");
  }
  if (fill !== FILL_BASE - address.length) {
    throw new ProtocolError("fill after the query text does not match the address length");
  }
  if (!query.subarray(0, NAME_PREFIX.length).equals(NAME_PREFIX)) {
    throw new ProtocolError("query text does not begin with name=");
  }
  if (!isWellFormed(query)) {
    throw new ProtocolError("query text is not a list of name=value pairs");
  }
  const [server, expected] = furtherFields(query);
  if (!body.subarray(0, addressBegin - ADDRESS_MARKER.length).equals(expected)) {
    throw new ProtocolError("further fields do not match the query text");
  }
  const fields = [];
  const amp = query.indexOf(AMP);
  if (amp >= 0) {
    for (const pair of split(query.subarray(amp + 1), AMP)) {
      if (pair.length === 0) continue;
      const eq = pair.indexOf(EQ);
      fields.push([pair.subarray(0, eq), pair.subarray(eq + 1)]);
    }
  }
  return new Request(server, fields, address, query);
}

/**
 * The payload a gateway sends for a decoded form text; for tests and tools.
 * Throws ProtocolError for a text the gateway would not forward (it does not begin
 * with name=, is no list of name=value pairs, holds a NUL) or an address over 15
 * characters.
 */
export function buildPayload(query, clientAddress = "") {
  query = bytes(query);
  const address = bytes(clientAddress);
  if (query.includes(0) || address.includes(0) || address.length > MAX_ADDRESS) {
    throw new ProtocolError("not a query text and address the gateway sends");
  }
  if (!query.subarray(0, NAME_PREFIX.length).equals(NAME_PREFIX) || !isWellFormed(query)) {
    throw new ProtocolError("the gateway does not forward this query text");
  }
  const [, further] = furtherFields(query);
  return Buffer.concat([further, ADDRESS_MARKER, address, Buffer.alloc(1), QUERY_MARKER, query,
    Buffer.alloc(FILL_BASE - address.length)]);
}

function word(value, signed = false) {
  const out = Buffer.alloc(4);
  if (signed) out.writeInt32LE(value);
  else out.writeUInt32LE(value);
  return out;
}

/** The first four bytes of every exchange; BUSY makes the gateway refuse. */
export const pendingCount = (count) => word(count, true);

/** A text record. The gateway cuts text at a NUL: send such bytes as binary. */
export function textRecord(data) {
  data = bytes(data);
  if (data.includes(0)) {
    throw new ProtocolError("a text record holds a NUL byte; the gateway would cut it there");
  }
  return Buffer.concat([word(RECORD_TEXT), word(data.length), data]);
}

/** A binary record: its bytes go to the body as they are. */
export function binaryRecord(data) {
  data = bytes(data);
  return Buffer.concat([word(RECORD_BINARY), word(data.length), data]);
}

export const endRecord = () => word(RECORD_END);

const TOKEN = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/;

function headerLine(name, value) {
  value = String(value);
  if (/[\r\n\0]/.test(name) || /[\r\n\0]/.test(value)) {
    throw new ProtocolError(`a header line holds CR, LF or NUL: ${JSON.stringify(name)}`);
  }
  if (!TOKEN.test(name)) throw new ProtocolError(`not a header field name: ${JSON.stringify(name)}`);
  return `${name}: ${value}\r\n`;
}

/**
 * An answer: its header text and its body, encoded as the gateway wants it.
 *
 * status sets the HTTP status (404, or "404 Not Here"); without it the answer is
 * 200, or 302 when headers hold a Location. The header text (Status, Content-Type
 * and headers) goes in a record of its own; it must not be empty and must fit in
 * 512 bytes, because the first 512 bytes of the first text record are the header
 * text, whatever they hold.
 */
export class Answer {
  constructor(contentType = "text/html", { status, headers } = {}) {
    const lines = [];
    if (status !== undefined && status !== null) {
      let code = String(status);
      if (typeof status === "number" && STATUS_CODES[status]) code = `${status} ${STATUS_CODES[status]}`;
      const digits = code.slice(0, 3);
      if (!/^\d{3}$/.test(digits) || Number(digits) < 200 || Number(digits) > 599 ||
          (code.length > 3 && code[3] !== " ")) {
        throw new ProtocolError(`not a status of 200 to 599: ${JSON.stringify(status)}`);
      }
      lines.push(headerLine("Status", code));
    }
    if (contentType !== null) lines.push(headerLine("Content-Type", contentType));
    const items = headers instanceof Map ? [...headers] :
      Array.isArray(headers) ? headers : Object.entries(headers ?? {});
    for (const [name, value] of items) lines.push(headerLine(name, value));
    this.headerText = Buffer.from(lines.join(""), "utf8");
    if (this.headerText.length === 0) {
      throw new ProtocolError("an answer needs header text: a content type or a header");
    }
    if (this.headerText.length > MAX_HEADER_TEXT) {
      throw new ProtocolError(`header text of ${this.headerText.length} bytes; at most ` +
        `${MAX_HEADER_TEXT} become header text`);
    }
    this.body = [];
  }

  /** Appends body text (no NUL bytes). */
  text(data) {
    this.body.push(textRecord(data));
    return this;
  }

  /** Appends body bytes, any bytes. */
  binary(data) {
    this.body.push(binaryRecord(data));
    return this;
  }

  /** The records: header text, body records, end. */
  encode() {
    return Buffer.concat([textRecord(this.headerText), ...this.body, endRecord()]);
  }
}

// Reads exactly `size` bytes from a socket, or null when it closes first.
class SocketReader {
  constructor(socket) {
    this.socket = socket;
    this.chunks = [];
    this.length = 0;
    this.ended = false;
    this.waiter = null;
    socket.on("data", (chunk) => { this.chunks.push(chunk); this.length += chunk.length; this.wake(); });
    socket.on("end", () => { this.ended = true; this.wake(); });
    socket.on("close", () => { this.ended = true; this.wake(); });
    socket.on("error", () => { this.ended = true; this.wake(); });
  }

  wake() {
    const waiter = this.waiter;
    this.waiter = null;
    waiter?.();
  }

  async read(size) {
    while (this.length < size) {
      if (this.ended) return null;
      await new Promise((resolve) => { this.waiter = resolve; });
    }
    const all = Buffer.concat(this.chunks);
    this.chunks = [all.subarray(size)];
    this.length = all.length - size;
    return all.subarray(0, size);
  }
}

/**
 * Serves the gateway's connections with a handler.
 *
 * handler(request) returns an Answer (or the encoded bytes as a Buffer), directly
 * or as a promise. pending is what each exchange reports first: a number, or a
 * function called at each connection; by default inFlight, the number of requests
 * being handled right now. Set it to BUSY to turn requests away. A handler that
 * throws is reported to onError, and the gateway gets an answer with status 500; a
 * request that cannot be parsed gets badRequest(reason).
 */
export class Backend {
  constructor(handler, { pending = null, timeout = 30000, maxConnections = 256,
    badRequest = null, onError = (error) => console.error("vexu-backend: the handler failed:", error) } = {}) {
    this.handler = handler;
    this.pending = pending;
    this.timeout = timeout;
    this.maxConnections = maxConnections;
    this.badRequest = badRequest;
    this.onError = onError;
    this.inFlight = 0;
    this.server = null;
    this.open = 0; // connections being served
    this.waiting = []; // accepted past maxConnections: served as others end
  }

  currentPending() {
    if (this.pending === null || this.pending === undefined) return this.inFlight;
    return typeof this.pending === "function" ? this.pending() : this.pending;
  }

  /** Listens; port 0 picks a free one. Resolves to the bound { address, port }. */
  listen(port = 0, host = "127.0.0.1") {
    // Not the server's own maxConnections, which closes the connections past it:
    // a gateway would answer those with its failure page. They wait instead, as
    // they would in the listen queue.
    this.server = net.createServer({ noDelay: true }, (socket) => this.admit(socket));
    return new Promise((resolve, reject) => {
      this.server.once("error", reject);
      this.server.listen(port, host, () => {
        this.server.off("error", reject);
        resolve(this.server.address());
      });
    });
  }

  /** Stops listening; resolves once the connections in progress are done. */
  close() {
    return new Promise((resolve) => (this.server ? this.server.close(() => resolve()) : resolve()));
  }

  admit(socket) {
    if (this.open >= this.maxConnections) {
      this.waiting.push(socket);
      socket.once("close", () => {
        const at = this.waiting.indexOf(socket);
        if (at >= 0) this.waiting.splice(at, 1);
      });
      return;
    }
    this.open++;
    socket.once("close", () => {
      this.open--;
      const next = this.waiting.shift();
      if (next) this.admit(next);
    });
    this.serve(socket);
  }

  async serve(socket) {
    socket.setTimeout(this.timeout, () => socket.destroy());
    const reader = new SocketReader(socket);
    try {
      socket.write(pendingCount(this.currentPending()));
      const head = await reader.read(4);
      if (head === null) return; // busy for this gateway: it closed after the pending count
      const length = head.readInt32LE(0);
      let answer;
      if (length < 0 || length > MAX_PAYLOAD) {
        answer = this.refuse("request length out of range");
      } else {
        const payload = await reader.read(length);
        if (payload === null) return;
        let request = null;
        try {
          request = parseRequest(payload);
        } catch (error) {
          if (!(error instanceof ProtocolError)) throw error;
          answer = this.refuse(error.message);
        }
        if (request) answer = await this.handle(request);
      }
      socket.end(Buffer.isBuffer(answer) ? answer : answer.encode());
    } catch {
      socket.destroy();
    }
  }

  refuse(reason) {
    if (this.badRequest) return this.badRequest(reason);
    return new Answer("text/plain", { status: 400 }).text(`bad request: ${reason}\n`);
  }

  async handle(request) {
    this.inFlight++;
    try {
      const result = await this.handler(request);
      if (!(result instanceof Answer) && !Buffer.isBuffer(result)) {
        throw new TypeError(`the handler returned ${typeof result}, not an Answer`);
      }
      return result;
    } catch (error) {
      this.onError(error, request);
      return new Answer("text/plain", { status: 500 }).text("internal error\n");
    } finally {
      this.inFlight--;
    }
  }
}
