#!/usr/bin/env node
// The demo echo backend on the Node.js kit: answers every request with an HTML
// page that lists what the gateway forwarded, byte for byte as vexu-echo does.
//
//   node examples/echo.js --listen 127.0.0.1:9000 [--pending N]

import { parseArgs } from "node:util";
import { fileURLToPath } from "node:url";
import { Answer, Backend } from "../index.js";

const PAGE_START = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>vexu-echo</title></head><body>\n" +
  "<h1>vexu-echo</h1>\n";
// A form from a UTF-8 page sends UTF-8, which the page gives back as it came.
const CONTENT_TYPE = "text/html; charset=utf-8";

// Escapes the bytes of a text as they are: a form may carry bytes that are not UTF-8.
function escape(raw) {
  const text = raw.toString("latin1").replace(/&/g, "&amp;").replace(/</g, "&lt;")
    .replace(/>/g, "&gt;").replace(/"/g, "&quot;").replace(/'/g, "&#39;");
  return Buffer.from(text, "latin1");
}

const page = (...parts) => Buffer.concat(parts.map((p) => (Buffer.isBuffer(p) ? p : Buffer.from(p, "latin1"))));

export function echoPage(request) {
  const { server, clientAddress, query, fields } = request.raw;
  const rows = fields.map(([name, value]) => page("<tr><td>", escape(name), "</td><td>", escape(value), "</td></tr>\n"));
  return new Answer(CONTENT_TYPE).text(page(PAGE_START, "<p>Server: ", escape(server), "</p>\n",
    "<p>Client address: ", escape(clientAddress), "</p>\n", "<p>Query text: ", escape(query), "</p>\n",
    "<table>\n<tr><th>Name</th><th>Value</th></tr>\n", ...rows, "</table>\n</body></html>\n"));
}

export function errorPage(reason) {
  return new Answer(CONTENT_TYPE).text(page(PAGE_START, "<p>Bad request: ", escape(Buffer.from(reason)), "</p>\n</body></html>\n"));
}

async function main() {
  const { values } = parseArgs({
    options: {
      listen: { type: "string", default: "127.0.0.1:9000" },
      pending: { type: "string", default: "0" },
    },
  });
  const colon = values.listen.lastIndexOf(":");
  const host = values.listen.slice(0, colon);
  const port = Number(values.listen.slice(colon + 1));
  const pending = Number(values.pending);
  if (colon <= 0 || !Number.isInteger(port) || port < 0 || port > 65535 || !Number.isInteger(pending)) {
    console.error("usage: echo.js [--listen ADDR:PORT] [--pending N]");
    return 2;
  }
  const backend = new Backend(echoPage, { pending, badRequest: errorPage });
  const bound = await backend.listen(port, host);
  console.log(`listening on ${bound.address}:${bound.port}`);
  for (const signal of ["SIGINT", "SIGTERM"]) process.on(signal, () => backend.close().then(() => process.exit(0)));
  return null;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  main().then((status) => { if (status !== null) process.exit(status); },
    (error) => { console.error(`echo.js: ${error.message}`); process.exit(1); });
}
