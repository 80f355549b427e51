// Loads the pinned reference tokenizers from $VELKOR_NPM_PREFIX/node_modules (deps/install's
// default otherwise) and checks that their versions are the lock's. Shared by bench/tokens/run,
// the fixture generator and the reference test.
"use strict";
const fs = require("fs");
const path = require("path");

const prefix = process.env.VELKOR_NPM_PREFIX || "/opt/velkor-npm";
const lock = JSON.parse(
  fs.readFileSync(path.join(__dirname, "..", "..", "deps", "npm", "package-lock.json"), "utf8"));

function load(name) {
  const dir = path.join(prefix, "node_modules", name);
  const want = lock.packages["node_modules/" + name].version;
  let got;
  try {
    got = JSON.parse(fs.readFileSync(path.join(dir, "package.json"), "utf8")).version;
  } catch (e) {
    got = null;
  }
  if (got !== want) {
    const msg = got ? `${name} ${got} in ${dir}, the lock pins ${want}` : `${name} is missing in ${dir}`;
    process.stderr.write(`${msg}: run deps/install\n`);
    process.exit(1);
  }
  return { module: require(dir), version: got, dir };
}

module.exports = { prefix, load };
