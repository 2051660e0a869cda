// The npm client's side of tick_decode_bench: @stoqey/ib's Decoder on the recorded stream, framed
// and split as its socket does (length prefix, UTF-8, fields at NUL), each message queued and
// processed as its controller does. Prints the best of five rounds in messages a second.
//
//   NODE_PATH=.../node_modules node npm_tick_decode.js STREAM
"use strict";

const fs = require("node:fs");
const { Decoder } = require("@stoqey/ib/dist/core/io/decoder");

const bytes = fs.readFileSync(process.argv[2]);
let events = 0;
let errors = 0;
const callback = {
  serverVersion: 178,
  emitEvent: () => { events++; },
  emitError: () => { errors++; },
  emitInfo: () => {},
};

function round() {
  const decoder = new Decoder(callback);
  let messages = 0;
  for (let at = 0; at + 4 <= bytes.length;) {
    const size = bytes.readUInt32BE(at);
    const tokens = bytes.subarray(at + 4, at + 4 + size).toString("utf8").split("\0").slice(0, -1);
    at += 4 + size;
    decoder.enqueueMessage(tokens);
    decoder.process();
    messages++;
  }
  return messages;
}

let best = Infinity;
let messages = 0;
for (let i = 0; i < 5; i++) {
  const t0 = process.hrtime.bigint();
  messages = round();
  best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
}
if (errors > 0 || events === 0) {
  console.log(`0 (${errors} decode errors, ${events} events)`);
  process.exit(1);
}
console.log(String(Math.round(messages / best)));
