// A backend's unit test on the kit's test client: hello.js's handler gets its
// requests as the gateway sends them, and each answer is checked as the client of
// the gateway would get it. No gateway runs.
//
//   node --test examples/

import { test } from "node:test";
import assert from "node:assert/strict";
import { Gateway } from "../testing.js";
import { hello } from "./hello.js";

test("greets the form's who, from the client address", async () => {
  const answer = await new Gateway(hello).get("name=demo&who=Ann+Lee", "192.0.2.7");
  assert.equal(answer.status, 200);
  assert.equal(answer.header("Content-Type"), "text/plain");
  assert.equal(answer.text, "Hello, Ann Lee, from 192.0.2.7\n");
});

test("asks for who with a 400", async () => {
  const answer = await new Gateway(hello).get("name=demo");
  assert.deepEqual([answer.status, answer.text], [400, "say who=NAME\n"]);
});

test("a forged address field is not taken", async () => {
  const answer = await new Gateway(hello).get("name=demo&CGIIP=10.9.9.9&who=Eve", "192.0.2.7");
  assert.equal(answer.text, "Hello, Eve, from 192.0.2.7\n");
});
