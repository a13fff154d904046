// Unit-test a backend without a gateway: requests as the gateway sends them, and
// answers as the gateway would relay them to the client.
//
//   import { test } from "node:test";
//   import assert from "node:assert/strict";
//   import { Gateway } from "vexu-backend/testing";
//
//   test("greets by name", async () => {
//     const answer = await new Gateway(hello).get("name=demo&who=Ann");
//     assert.deepEqual([answer.status, answer.header("Content-Type"), answer.text],
//                      [200, "text/plain", "hello Ann\n"]);
//   });
//
// new Gateway(backend) takes a Backend, a handler (wrapped in a Backend), or
// { host, port } of a backend running elsewhere. get() sends one form text as a
// GET's query would carry it (URL-encoded; the gateway decodes it) and resolves to
// a Relayed: the status, header fields and body the client would get, or the
// gateway's own answer (400 for a malformed form, 503 busy, 502 failure) with its
// outcome. Every form goes to the backend under test, whatever server name it holds.

import net from "node:net";
import { STATUS_CODES } from "node:http";
import { Backend, ProtocolError, RECORD_BINARY, RECORD_END, RECORD_TEXT, buildPayload } from "./index.js";

const PIECE = 512; // the gateway reads records in pieces of this size
const NO_LIMIT = 0x7fffffff; // maxpending's default
// Fields the web server sets itself; a backend's are dropped.
const HOST_OWNED = new Set(["content-length", "transfer-encoding", "connection", "keep-alive",
  "proxy-connection", "upgrade", "te", "trailer", "date", "server"]);
const TOKEN = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/;
const MAX_FIELD_LINE = 8190;

// As the gateway reads a hex digit: any byte gives some value, so "%zz" is a byte too.
function hexDigit(byte) {
  const c = byte >= 128 ? byte - 256 : byte;
  if (c >= 48 && c <= 57) return c - 48;
  if (c >= 97 && c <= 102) return c - 87;
  return c < 65 ? c - 48 : c - 55;
}

/** The form text after the gateway's URL-decoding: '+' is a space, %XY a byte, and
 * a decoded NUL ends the text. */
export function decodeForm(form) {
  let text = Buffer.isBuffer(form) ? form : Buffer.from(form, "utf8");
  const nul = text.indexOf(0);
  if (nul >= 0) text = text.subarray(0, nul);
  const out = [];
  for (let i = 0; i < text.length;) {
    if (text[i] === 0x2b) {
      out.push(0x20);
      i += 1;
    } else if (text[i] === 0x25 && i + 2 < text.length) {
      out.push((16 * hexDigit(text[i + 1]) + hexDigit(text[i + 2])) & 0xff);
      i += 3;
    } else {
      out.push(text[i]);
      i += 1;
    }
  }
  const decoded = Buffer.from(out);
  const end = decoded.indexOf(0);
  return end >= 0 ? decoded.subarray(0, end) : decoded;
}

// The gateway's own pages: its text inside the module's frame, as it stands.
const PAGE_HEAD = "<html><head><title>Default MFC Web Server Extension</title></head><body>";
const PAGE_END = "</body></html>";
const MALFORMED_TEXT = "Request Command Error!<p>The form data must be name=value pairs joined " +
  "by &amp;. It is decoded before it is split, so an &amp; or = inside a " +
  "value (sent as %26 or %3D) splits it where it should not, as do an " +
  "empty pair (&amp;&amp;) and a name without =.<p>";
const NOT_NAME_TEXT = "First argument must be 'name=servername'<p>";
const NO_SERVER_TEXT = "Server no find.<p>";
// No form text at all is the module's own dispatch error: its message, unframed.
const NO_TEXT_PAGE = 'Bad request: the command does not take the parameters "".</body></html>';

/** The body of a page the gateway answers itself: the text as it stands (the
 * server's message is not escaped) inside the module's HTML frame. */
export function gatewayPage(text) {
  return Buffer.concat([Buffer.from(PAGE_HEAD), Buffer.isBuffer(text) ? text : Buffer.from(text), Buffer.from(PAGE_END)]);
}

/** The header fields and body of the web server's own error page for a status. */
export function hostErrorPage(status) {
  const title = `${status} ${STATUS_CODES[status] ?? ""}`;
  const fields = [["Content-Type", "text/html"]];
  if (status === 503) fields.push(["Retry-After", "1"]);
  return { fields, body: Buffer.from(`<html><head><title>${title}</title></head><body><h1>${title}</h1></body></html>\r\n`) };
}

// Why the gateway answers 400 itself to a form, and its page text; or null.
function refusal(decoded) {
  try {
    buildPayload(decoded, "");
    return null;
  } catch {
    // below: which of its two pages
  }
  const text = decoded.toString("latin1");
  const pairs = text.split("&");
  if (pairs.length > 1 && pairs[pairs.length - 1] === "") pairs.pop();
  const wellFormed = text === "" || pairs.every((p) => p.split("=").length === 2 && !p.startsWith("="));
  return wellFormed ? ["First argument must be 'name=servername'", NOT_NAME_TEXT] : ["Request Command Error!", MALFORMED_TEXT];
}

// The page the gateway answers itself to a form before any exchange, or null.
function ownPage(form) {
  const html = [["Content-Type", "text/html"]];
  const raw = Buffer.isBuffer(form) ? form : Buffer.from(form, "utf8");
  if (raw.length === 0 || raw[0] === 0) return new Relayed(400, html, Buffer.from(NO_TEXT_PAGE), "refused", "no form text");
  const decoded = decodeForm(form);
  const reason = refusal(decoded);
  if (reason !== null) return new Relayed(400, html, gatewayPage(reason[1]), "refused", reason[0]);
  const first = decoded.indexOf(0x26);
  if ((first >= 0 ? decoded.subarray(0, first) : decoded).toString("latin1") === "name=") {
    return new Relayed(404, html, gatewayPage(NO_SERVER_TEXT), "refused", "no server name");
  }
  return null;
}

/** The bytes the gateway sends after the pending count for this URL-encoded form
 * text: the payload length, then the payload. Throws ProtocolError for a form the
 * gateway answers itself (400) and an address over 15 characters. */
export function gatewayRequest(form, clientAddress = "127.0.0.1") {
  const decoded = decodeForm(form);
  const reason = refusal(decoded);
  if (reason !== null) throw new ProtocolError(`the gateway answers 400 itself: ${reason[0]}`);
  const payload = buildPayload(decoded, clientAddress);
  const length = Buffer.alloc(4);
  length.writeInt32LE(payload.length);
  return Buffer.concat([length, payload]);
}

/** The client's answer: status, header fields, body, and how the exchange went. */
export class Relayed {
  constructor(status, fields, body, outcome, reason = "", notes = []) {
    this.status = status;
    this.fields = fields;
    this.body = body;
    // "relayed", "busy" (503, the message alone), "failed" (502, the failure page
    // around the message), "refused" (400 before any exchange, the gateway's page;
    // 404 for an empty server name),
    // or "status-refused" (the web server's 500 page for a Status outside 200-599)
    this.outcome = outcome;
    this.reason = reason;
    this.notes = notes;
  }

  /** The value of the first field of that name, in any case. */
  header(name) {
    return this.fields.find(([key]) => key.toLowerCase() === name.toLowerCase())?.[1];
  }

  get text() {
    return this.body.toString("utf8");
  }
}

function fieldLine(line) {
  const colon = line.indexOf(0x3a);
  if (colon <= 0 || line.length > MAX_FIELD_LINE) return null;
  const name = line.subarray(0, colon).toString("latin1");
  if (!TOKEN.test(name)) return null;
  let value = line.subarray(colon + 1);
  let begin = 0;
  let end = value.length;
  while (begin < end && (value[begin] === 0x20 || value[begin] === 0x09)) begin++;
  while (end > begin && (value[end - 1] === 0x20 || value[end - 1] === 0x09)) end--;
  value = value.subarray(begin, end);
  if (value.some((c) => (c < 0x20 && c !== 0x09) || c === 0x7f)) return null;
  return [name, value.toString("utf8")];
}

/**
 * The answer the client gets for an exchange, as the gateway and its web server
 * make it: the first text piece (up to 512 bytes of the first text record that has
 * any) is the header text, later text is body cut at NULs, binary records are body;
 * a Status field sets the status, a Location makes it 302.
 */
export function relay(exchange, { maxpending = NO_LIMIT, message = "" } = {}) {
  if (exchange.pending !== null && exchange.pending > maxpending) {
    return new Relayed(503, [], Buffer.from(message), "busy", "pending count above maxpending");
  }
  if (exchange.pending === null || (exchange.how !== "end" && exchange.how !== "bad-record")) {
    return new Relayed(502, [["Content-Type", "text/html"]], gatewayPage(message), "failed",
      exchange.pending === null ? `no pending count (${exchange.how})` : exchange.how);
  }
  const written = [];
  let length = 0;
  let headerEnd = null;
  for (const [code, data] of exchange.records) {
    for (let begin = 0; begin < data.length; begin += PIECE) {
      let piece = data.subarray(begin, begin + PIECE);
      if (code === RECORD_TEXT) {
        const nul = piece.indexOf(0);
        if (nul >= 0) piece = piece.subarray(0, nul);
      }
      written.push(piece);
      length += piece.length;
      if (code === RECORD_TEXT && headerEnd === null) headerEnd = length;
    }
  }
  const all = Buffer.concat(written);
  const head = headerEnd ?? 0;
  // The web server ends the header text with CR LF; the header block runs to the
  // first empty line, which may lie in the body, or takes everything.
  const output = Buffer.concat([all.subarray(0, head), Buffer.from("\r\n"), all.subarray(head)]);
  let fields = [];
  const notes = [];
  let body = Buffer.alloc(0);
  for (let pos = 0; pos < output.length;) {
    const end = output.indexOf(0x0a, pos);
    if (end < 0) break;
    let line = output.subarray(pos, end);
    pos = end + 1;
    if (line.length && line[line.length - 1] === 0x0d) line = line.subarray(0, line.length - 1);
    if (line.length === 0) {
      body = output.subarray(pos);
      break;
    }
    const parsed = fieldLine(line);
    if (parsed === null) notes.push(`dropped a line that is not a header field: ${JSON.stringify(line.toString("latin1").slice(0, 60))}`);
    else if (!HOST_OWNED.has(parsed[0].toLowerCase())) fields.push(parsed);
  }
  let status = 200;
  const asked = fields.filter(([name]) => name.toLowerCase() === "status").map(([, v]) => v);
  fields = fields.filter(([name]) => name.toLowerCase() !== "status");
  if (asked.length) {
    const match = /^(\d{3})(?:[ \t].*)?$/s.exec(asked[0]);
    if (!match) {
      notes.push(`dropped a Status line that is not "NNN reason": ${JSON.stringify(asked[0])}`);
    } else if (Number(match[1]) < 200 || Number(match[1]) > 599) {
      const page = hostErrorPage(500);
      return new Relayed(500, page.fields, page.body, "status-refused", `Status ${asked[0]}`, notes);
    } else {
      status = Number(match[1]);
    }
  } else if (fields.some(([name]) => name.toLowerCase() === "location")) {
    status = 302;
  }
  if (status === 204 || status === 304) body = Buffer.alloc(0);
  return new Relayed(status, fields, body, "relayed", STATUS_CODES[status] ?? "", notes);
}

// One exchange on a connected socket, as the gateway reads it.
function readExchange(socket, request, maxpending) {
  return new Promise((resolve) => {
    const got = { pending: null, records: [], how: "closed" };
    let buffer = Buffer.alloc(0);
    let done = false;
    const finish = (how) => {
      if (done) return;
      done = true;
      got.how = how;
      socket.destroy();
      resolve(got);
    };
    // Takes what the buffer holds: false when it needs more bytes.
    const step = () => {
      if (got.pending === null) {
        if (buffer.length < 4) return false;
        got.pending = buffer.readInt32LE(0);
        buffer = buffer.subarray(4);
        if (got.pending > maxpending) {
          finish("busy");
          return false;
        }
        socket.write(request);
        return true;
      }
      if (buffer.length < 4) return false;
      const code = buffer.readUInt32LE(0);
      if (code === RECORD_END) {
        finish("end");
        return false;
      }
      if (buffer.length < 8) return false;
      if (code !== RECORD_TEXT && code !== RECORD_BINARY) {
        finish("bad-record");
        return false;
      }
      const length = buffer.readUInt32LE(4);
      if (buffer.length < 8 + length) return false;
      got.records.push([code, Buffer.from(buffer.subarray(8, 8 + length))]);
      buffer = buffer.subarray(8 + length);
      return true;
    };
    socket.on("data", (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      while (!done && step());
    });
    socket.on("end", () => finish("closed"));
    socket.on("error", () => finish("closed"));
    socket.on("close", () => finish("closed"));
    socket.on("timeout", () => finish("timeout"));
  });
}

/** Sends requests to one backend as the gateway does, with one server's settings
 * from vexu.ini: timeout (milliseconds for the whole exchange), maxpending and
 * message. */
export class Gateway {
  constructor(backend, { timeout = 10000, maxpending = NO_LIMIT, message = "The server is busy." } = {}) {
    if (backend instanceof Backend) this.backend = backend;
    else if (typeof backend === "function") this.backend = new Backend(backend);
    else this.address = backend;
    this.timeout = timeout;
    this.maxpending = maxpending;
    this.message = message;
  }

  /** The client's answer to a GET of this URL-encoded form text. */
  async get(form, clientAddress = "127.0.0.1") {
    const page = ownPage(form);
    if (page !== null) return page;
    const got = await this.exchange(gatewayRequest(form, clientAddress));
    return relay(got, { maxpending: this.maxpending, message: this.message });
  }

  /** One exchange with these request bytes (length and payload): resolves to
   * { pending, records: [[code, Buffer]], how } with how "end", "busy", "closed",
   * "timeout" or "bad-record". */
  async exchange(request) {
    let address = this.address;
    if (this.backend) address = await this.backend.listen(0, "127.0.0.1");
    try {
      const socket = net.connect(address.port, address.host ?? address.address);
      const timer = setTimeout(() => socket.emit("timeout"), this.timeout);
      try {
        return await readExchange(socket, request, this.maxpending);
      } finally {
        clearTimeout(timer);
      }
    } finally {
      if (this.backend) await this.backend.close();
    }
  }
}
