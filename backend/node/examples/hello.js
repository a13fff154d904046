// The smallest useful backend on the Node.js kit: greets the form's "who" field.
//
//   node examples/hello.js [PORT]

import { fileURLToPath } from "node:url";
import { Answer, Backend } from "../index.js";

export function hello(request) {
  const who = request.field("who");
  if (!who) return new Answer("text/plain", { status: 400 }).text("say who=NAME\n");
  return new Answer("text/plain").text(`Hello, ${who}, from ${request.clientAddress}\n`);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const backend = new Backend(hello);
  const { address, port } = await backend.listen(Number(process.argv[2] ?? 9000), "127.0.0.1");
  console.log(`listening on ${address}:${port}`);
}
