// The Node.js kit against the project's own programs: its test client's requests
// against the gateway's message builder, a kit backend behind a real vexu-httpd,
// and the echo example against vexu-echo byte for byte. The programs come from
// VEXU_GATEWAY_REQUEST, VEXU_HTTPD, VEXU_MODULE and VEXU_ECHO, as the build's test
// command sets them.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import * as vb from "../index.js";
import { rawRecord } from "../testlib/raw_record.js";
import { Gateway, gatewayRequest } from "../testing.js";
import { echoPage, errorPage } from "../examples/echo.js";

const programs = ["VEXU_GATEWAY_REQUEST", "VEXU_HTTPD", "VEXU_MODULE", "VEXU_ECHO"];
const missing = programs.filter((name) => !process.env[name]);
const skip = missing.length ? `needs ${missing.join(", ")} (run from the build's test command)` : false;

const children = [];
// Starts a program that prints "listening on ..." first; resolves to that line.
async function start(command, args) {
  const child = spawn(command, args, { stdio: ["ignore", "pipe", "inherit"] });
  children.push(child);
  const lines = readline.createInterface({ input: child.stdout });
  const [line] = await once(lines, "line");
  assert.match(line, /^listening on /);
  return line;
}

after(async () => {
  for (const child of children) {
    if (child.exitCode === null) {
      child.kill("SIGTERM");
      await once(child, "exit");
    }
  }
});

test("the test client's requests are the gateway's own bytes", { skip }, () => {
  const cases = [
    ["name=east&k=v", "127.0.0.1"],
    ["name=east", ""],
    ["name=east&", "255.255.255.255"],
    ["name=&x=1&x=2", "1.2.3.4"],
    ["name=east&k=a%2Bb+c&e=caf%E9", "10.0.0.1"],
    ["name%3Deast%26k%3Dv", "10.0.0.1"],
    ["name=east&k=v%00&more=1", "10.0.0.1"],
    ["name=east&k=%zz%4", "10.0.0.1"],
    ["name=east&CGIIP=10.9.9.9&CGIStr=forged", "192.0.2.1"],
    ["name=east&" + Array.from({ length: 500 }, (_, i) => `f${i}=v${i}`).join("&"), "10.0.0.1"],
    ["name=east&k=a%26b", "10.0.0.1"],
    ["nome=east", "10.0.0.1"],
    ["", "10.0.0.1"],
  ];
  for (const [form, address] of cases) {
    let expected = null;
    try {
      expected = execFileSync(process.env.VEXU_GATEWAY_REQUEST, [form, address]);
    } catch (error) {
      assert.equal(error.status, 1, form);
    }
    if (expected === null) assert.throws(() => gatewayRequest(form, address), vb.ProtocolError, form);
    else assert.deepEqual(gatewayRequest(form, address), expected, form);
  }
});

// All the bytes a backend sends for these request bytes, sent at once.
async function rawExchange(port, request) {
  const socket = net.connect(port, "127.0.0.1");
  const chunks = [];
  socket.on("data", (chunk) => chunks.push(chunk));
  socket.write(request);
  await once(socket, "close");
  return Buffer.concat(chunks);
}

test("the echo example answers as vexu-echo does, byte for byte", { skip }, async () => {
  const line = await start(process.env.VEXU_ECHO, ["--listen", "127.0.0.1:0", "--pending", "2"]);
  const echoPort = Number(line.split(":").pop());
  const kit = new vb.Backend(echoPage, { pending: 2, badRequest: errorPage });
  const { port } = await kit.listen(0);
  try {
    const length = (n) => { const b = Buffer.alloc(4); b.writeInt32LE(n); return b; };
    const requests = [
      gatewayRequest("name=east&k=%3Cb%3E&x=a%22%27&empty=", "10.0.0.1"),
      gatewayRequest("name=east&latin=caf%E9&ctl=%01%7F&CGIIP=10.9.9.9", "192.0.2.77"),
      gatewayRequest("name=&", ""),
      gatewayRequest("name=big&v=" + "x".repeat(100000), "10.0.0.1"),
      Buffer.concat([length(9), Buffer.from("not at al")]),            // no payload of a gateway
      Buffer.concat([length(30), Buffer.from("k\0w\0CGIIP\0\0CGIStr\0name=e&k=v\0\0\0", "latin1")]),
      length(-1),                                                       // lengths it does not take
      length(vb.MAX_PAYLOAD + 1),
    ];
    for (const request of requests) {
      const [theirs, ours] = await Promise.all([rawExchange(echoPort, request), rawExchange(port, request)]);
      assert.ok(theirs.length > 8, "vexu-echo answered");
      assert.deepEqual(ours, theirs, request.subarray(0, 40).toString("latin1"));
    }
  } finally {
    await kit.close();
  }
});

// Raw answers, each relayed by the real gateway and decoded by the test client.
const rec = rawRecord;
const T = vb.RECORD_TEXT;
const B = vb.RECORD_BINARY;
const END = vb.endRecord();
const CT = "Content-Type: text/plain\r\n";
const RAW = {
  plain: [rec(T, CT + "X-A: 1\r\n"), rec(T, "body"), END],
  status: [rec(T, "Status: 404 Gone Away\r\n" + CT), rec(T, "no"), END],
  location: [rec(T, "Location: /there\r\n"), END],
  "no-crlf": [rec(T, "Content-Type: text/plain"), rec(T, "lost"), END],
  "one-record": [rec(T, "Content-Type: text/html\r\n<p>hi</p>"), END],
  "long-first": [rec(T, CT + "X-Pad: " + "p".repeat(480) + "\r\nspill"), END],
  "nul-text": [rec(T, CT), rec(T, "cut\0here"), rec(B, "\0bin\0"), END],
  "binary-first": [rec(B, "X-Bin: 1\r\n"), rec(T, CT), rec(T, "x"), END],
  "owned-fields": [rec(T, CT + "Server: mine\r\nBad Line\r\n"), rec(T, "ok"), END],
  "end-only": [END],
  "bad-status": [rec(T, "Status: 700 Far\r\n"), END],
  "unknown-code": [rec(T, CT), rec(T, "so far"), Buffer.from([9, 0, 0, 0, 0, 0, 0, 0])],
  "no-end": [rec(T, CT), rec(T, "dropped")],
};

function get(port, query) {
  return new Promise((resolve, reject) => {
    http.get({ host: "127.0.0.1", port, path: `/vexu.dll?${query}`, agent: false }, (response) => {
      const chunks = [];
      response.on("data", (chunk) => chunks.push(chunk));
      response.on("end", () => resolve({ status: response.statusCode, headers: response.rawHeaders, body: Buffer.concat(chunks) }));
    }).on("error", reject);
  });
}

test("behind a real vexu-httpd", { skip }, async (t) => {
  const calls = [];
  const backend = new vb.Backend(async (request) => {
    calls.push(request);
    const what = request.field("do");
    if (what === "raw") return Buffer.concat(RAW[request.field("answer")]);
    if (what === "fail") throw new Error("the handler broke");
    return new vb.Answer("text/plain").text(`${request.clientAddress} ${JSON.stringify(request.fields)}`);
  }, { timeout: 5000, onError: () => {} });
  const { port: backendPort } = await backend.listen(0);
  const drive = fs.mkdtempSync(path.join(os.tmpdir(), "vexu-node-kit-"));
  t.after(() => fs.rmSync(drive, { recursive: true, force: true }));
  fs.writeFileSync(path.join(drive, "vexu.ini"),
    `[kit]\nserver=127.0.0.1, ${backendPort}\ntimeout=5\nmaxpending=3\nmessage="Kit is busy"\n`);
  const line = await start(process.env.VEXU_HTTPD, ["--module", process.env.VEXU_MODULE, "--listen",
    "127.0.0.1:0", "--drive-c", drive, "--access-log", "off"]);
  const port = Number(/:(\d+)\//.exec(line)[1]);
  const client = new Gateway({ host: "127.0.0.1", port: backendPort }, { timeout: 5000, maxpending: 3, message: "Kit is busy" });

  await t.test("answers reach the client, and the handler's failure is a 500", async () => {
    const plain = await get(port, "name=kit&CGIIP=10.9.9.9&k=v");
    assert.deepEqual([plain.status, plain.body.toString()], [200, '127.0.0.1 [["CGIIP","10.9.9.9"],["k","v"]]']);
    const failed = await get(port, "name=kit&do=fail");
    assert.deepEqual([failed.status, failed.body.toString()], [500, "internal error\n"]);
  });

  await t.test("the test client decodes answers as the gateway relays them", async () => {
    const hostFields = new Set(["content-length", "date", "server", "connection", "keep-alive"]);
    // The gateway's and the web server's own pages too, byte for byte.
    const sameAnswer = async (query) => {
      const real = await get(port, query);
      const relayed = await client.get(query);
      const fields = [];
      for (let i = 0; i < real.headers.length; i += 2) {
        if (!hostFields.has(real.headers[i].toLowerCase())) fields.push([real.headers[i], real.headers[i + 1]]);
      }
      assert.deepEqual([relayed.status, relayed.fields, relayed.body], [real.status, fields, real.body], query);
      return relayed.outcome;
    };
    const outcomes = new Set();
    for (const name of Object.keys(RAW)) outcomes.add(await sameAnswer(`name=kit&do=raw&answer=${name}`));
    assert.deepEqual([...outcomes].sort(), ["failed", "relayed", "status-refused"]);
    for (const query of ["name=kit&k=a%26b", "nome=kit", "name=kit&&k=v", "k=v&name=kit", "", "%00", "name=", "name=&k=v"]) {
      assert.equal(await sameAnswer(query), "refused", query);
    }
  });

  await t.test("the pending count is the author's", async () => {
    const before = calls.length;
    backend.pending = vb.BUSY;
    const busy = await get(port, "name=kit&k=v");
    assert.deepEqual([busy.status, busy.body.toString()], [503, "Kit is busy"]);
    const relayed = await client.get("name=kit");
    assert.deepEqual([relayed.status, relayed.outcome, relayed.text], [503, "busy", "Kit is busy"]);
    const busyFields = [];
    for (let i = 0; i < busy.headers.length; i += 2) {
      if (!["content-length", "date", "server", "connection", "keep-alive"].includes(busy.headers[i].toLowerCase())) {
        busyFields.push([busy.headers[i], busy.headers[i + 1]]);
      }
    }
    assert.deepEqual([relayed.fields, relayed.body], [busyFields, busy.body]);
    backend.pending = () => 3; // equal to maxpending: still admitted
    assert.equal((await get(port, "name=kit")).status, 200);
    assert.equal(calls.length, before + 1);
  });
  await backend.close();
});
