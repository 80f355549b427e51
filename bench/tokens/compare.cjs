// Times the two reference tokenizers in this one process, one after the other on one thread, over
// the given files (read beforehand). Prints one JSON line per tokenizer.
"use strict";
const fs = require("fs");
const ref = require("./reference.cjs");

const files = process.argv.slice(2);
const texts = files.map((f) => fs.readFileSync(f, "utf8"));
const bytes = texts.reduce((n, t) => n + Buffer.byteLength(t, "utf8"), 0);
const now = () => Number(process.hrtime.bigint()) / 1e6;

function run(name, version, load, count) {
  const t0 = now();
  const handle = load();
  const t1 = now();
  let total = 0;
  for (const t of texts) total += count(handle, t);
  const t2 = now();
  console.log(JSON.stringify({ name, version, load_ms: t1 - t0, tokens: total, seconds: (t2 - t1) / 1000, bytes }));
  return handle;
}

const tiktoken = ref.load("tiktoken");
const enc = run("tiktoken", tiktoken.version, () => tiktoken.module.get_encoding("o200k_base"),
                (e, t) => e.encode_ordinary(t).length);
enc.free();
const js = ref.load("js-tiktoken");
run("js-tiktoken", js.version, () => js.module.getEncoding("o200k_base"), (e, t) => e.encode(t, [], []).length);
