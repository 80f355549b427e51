// node ref_encode.cjs IN OUT: IN is a JSON list of texts; OUT gets tiktoken's encode_ordinary ids
// of each (o200k_base), as a JSON list of lists.
"use strict";
const fs = require("fs");
const ref = require("./reference.cjs");
const enc = ref.load("tiktoken").module.get_encoding("o200k_base");
const texts = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
fs.writeFileSync(process.argv[3], JSON.stringify(texts.map((t) => [...enc.encode_ordinary(t)])));
enc.free();
