// A record built by hand, with any code and length, so that the tests can make
// answers the kit itself would refuse to write.
export function rawRecord(code, text) {
  const data = Buffer.from(text, "latin1");
  const head = Buffer.alloc(8);
  head.writeUInt32LE(code, 0);
  head.writeUInt32LE(data.length, 4);
  return Buffer.concat([head, data]);
}
