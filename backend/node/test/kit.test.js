// The Node.js kit on its own: payloads taken apart and built, answers encoded and
// refused where the gateway would garble them.

import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import * as vb from "../index.js";
import { rawRecord } from "../testlib/raw_record.js";
import { Gateway } from "../testing.js";

const EAST_KV = Buffer.from("k\0v\0CGIIP\x00127.0.0.1\0CGIStr\0name=east&k=v" + "\0".repeat(9), "latin1");

test("a payload of the gateway is taken apart, and built back", () => {
  const request = vb.parseRequest(EAST_KV);
  assert.deepEqual([request.server, request.fields, request.clientAddress, request.query],
    ["east", [["k", "v"]], "127.0.0.1", "name=east&k=v"]);
  assert.deepEqual(vb.buildPayload("name=east&k=v", "127.0.0.1"), EAST_KV);
});

test("build and parse round trip", () => {
  // query, address -> fields as parsed
  const cases = [
    ["name=east", "", []],
    ["name=east&", "10.0.0.1", []],
    ["name=east&k=v&k2=", "255.255.255.255", [["k", "v"], ["k2", ""]]],
    ["name=&a=1&a=2", "::1", [["a", "1"], ["a", "2"]]],
    ["name=east&CGIIP=x&CGIStr=y", "1.2.3.4", [["CGIIP", "x"], ["CGIStr", "y"]]],
  ];
  for (const [query, address, fields] of cases) {
    const request = vb.parseRequest(vb.buildPayload(query, address));
    assert.deepEqual([request.clientAddress, request.fields, request.query], [address, fields, query], query);
  }
  const latin = vb.parseRequest(vb.buildPayload(Buffer.from("name=east&k=caf\xe9", "latin1")));
  assert.deepEqual(latin.raw.fields[0][1], Buffer.from([0x63, 0x61, 0x66, 0xe9]));
  assert.deepEqual(vb.parseRequest(vb.buildPayload("name=a&b=1&b=2")).values("b"), ["1", "2"]);
});

test("a forged address field does not move the address", () => {
  const request = vb.parseRequest(vb.buildPayload("name=east&CGIIP=10.9.9.9&CGIStr=forged", "127.0.0.1"));
  assert.equal(request.clientAddress, "127.0.0.1");
  assert.equal(request.field("CGIIP"), "10.9.9.9");
});

test("what no gateway sends is refused with the reason", () => {
  const good = vb.buildPayload("name=east&k=v", "1.2.3.4");
  const b = (text) => Buffer.from(text, "latin1");
  const cases = [
    [b(""), /no query text/],
    [b("\0".repeat(20)), /no query text/],
    [b("name=east" + "\0".repeat(18)), /no CGIStr marker/],
    [b("CGIIP\0\0CGIStx\0name=east" + "\0".repeat(18)), /no CGIStr marker before/],
    [b("CGIIQ\0\0CGIStr\0name=east" + "\0".repeat(18)), /no CGIIP marker/],
    [b("CGIIP\0" + "1".repeat(16) + "\0CGIStr\0name=east\0\0"), /longer than 15/],
    [good.subarray(0, -1), /fill after the query text/],
    [Buffer.concat([good, Buffer.alloc(1)]), /fill after the query text/],
    [b("CGIIP\0\0CGIStr\0nome=east" + "\0".repeat(18)), /does not begin with name=/],
    [b("CGIIP\0\0CGIStr\0name=east&k" + "\0".repeat(18)), /not a list of name=value/],
    [Buffer.concat([b("k\0w\0"), good.subarray(4)]), /further fields do not match/],
    [good.subarray(4), /further fields do not match/],
  ];
  for (const [payload, reason] of cases) {
    assert.throws(() => vb.parseRequest(payload), (e) => e instanceof vb.ProtocolError && reason.test(e.message),
      JSON.stringify(payload.toString("latin1")));
  }
  for (const [query, address] of [["k=v", ""], ["name=east&k", ""], ["name=e\0", ""], ["name=east", "1".repeat(16)]]) {
    assert.throws(() => vb.buildPayload(query, address), vb.ProtocolError, query);
  }
});

test("header text comes first in its own record; answers the gateway would garble are refused", () => {
  const answer = new vb.Answer("text/plain", { status: 404, headers: { "X-A": "1" } })
    .text("body ").binary(Buffer.from("\0bin\0", "latin1")).text("more");
  const rec = rawRecord;
  assert.deepEqual(answer.encode(), Buffer.concat([
    rec(10, "Status: 404 Not Found\r\nContent-Type: text/plain\r\nX-A: 1\r\n"), rec(10, "body "),
    rec(11, "\0bin\0"), rec(10, "more"), vb.endRecord()]));
  assert.deepEqual(new vb.Answer(null, { headers: [["Location", "/x"]] }).encode(),
    Buffer.concat([rec(10, "Location: /x\r\n"), vb.endRecord()]));
  assert.deepEqual(vb.pendingCount(-2), Buffer.from([0xfe, 0xff, 0xff, 0xff]));
  const refused = [
    () => new vb.Answer().text("a\0b"),
    () => new vb.Answer(null),
    () => new vb.Answer("text/html", { headers: { "X-Long": "x".repeat(500) } }),
    () => new vb.Answer("text/html", { headers: { "X-Split": "a\r\nSet-Cookie: b" } }),
    () => new vb.Answer("text/html", { headers: { "Bad Name": "v" } }),
    () => new vb.Answer("text/html", { status: 100 }),
    () => new vb.Answer("text/html", { status: 600 }),
    () => new vb.Answer("text/html", { status: "40x" }),
  ];
  refused.forEach((make, i) => assert.throws(make, vb.ProtocolError, `case ${i}`));
  new vb.Answer("text/html", { headers: { "X-Fits": "x".repeat(512 - "Content-Type: text/html\r\nX-Fits: \r\n".length) } });
});

test("the package's version is the project's", { skip: process.env.VEXU_VERSION ? false : "needs VEXU_VERSION" }, () => {
  const manifest = JSON.parse(fs.readFileSync(new URL("../package.json", import.meta.url)));
  // npm wants three numbers: the project's 1.1 is 1.1.0.
  const project = process.env.VEXU_VERSION;
  assert.equal(manifest.version, project.split(".").length === 2 ? `${project}.0` : project);
});

test("connections past maxConnections wait for a place, and are then served", async () => {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  let calls = 0;
  const backend = new vb.Backend(async (request) => {
    calls++;
    if (request.field("hold")) await held;
    return new vb.Answer("text/plain").text(request.query);
  }, { maxConnections: 1 });
  const { port } = await backend.listen(0);
  const gateway = new Gateway({ host: "127.0.0.1", port });
  const first = gateway.get("name=a&hold=1");
  while (calls === 0) await new Promise((resolve) => setImmediate(resolve));
  const second = gateway.get("name=b");
  while (backend.waiting.length === 0) await new Promise((resolve) => setImmediate(resolve));
  assert.equal(calls, 1);
  release();
  const answers = await Promise.all([first, second]);
  assert.deepEqual(answers.map((a) => [a.status, a.text]), [[200, "name=a&hold=1"], [200, "name=b"]]);
  await backend.close();
});
