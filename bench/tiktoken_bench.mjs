// The reference side of the token counting benchmark: the npm package
// tiktoken (Rust compiled to WebAssembly) counting the same corpus.
//
//   node tiktoken_bench.mjs check DIR                 compares tiktoken's counts with DIR/counts.json
//   node tiktoken_bench.mjs time DIR [KORVEND_JSON]   measures tiktoken; with the Google Benchmark
//                                                     JSON of our run, prints both side by side
import fs from "node:fs";
import path from "node:path";
import { get_encoding } from "tiktoken";

const SECTIONS = ["prose", "code", "cjk", "numbers", "mixed"];
const GOAL = 1.5;  // our throughput must be at least this multiple of tiktoken's

const [mode, dir, korvendJson] = process.argv.slice(2);
if (!["check", "time"].includes(mode) || !dir) {
  console.error("usage: tiktoken_bench.mjs check|time DIR [KORVEND_JSON]");
  process.exit(2);
}

const enc = get_encoding("cl100k_base");
const read = (name) => fs.readFileSync(path.join(dir, name), "utf8");
const texts = Object.fromEntries(SECTIONS.map((s) => [s, read(`${s}.txt`)]));
const messages = read("messages.txt").split("\0");
const bytes = (t) => Buffer.byteLength(t, "utf8");

const cases = [
  ...SECTIONS.map((s) => ({
    name: `cl100k_base/${s}`,
    bytes: bytes(texts[s]),
    count: () => enc.encode(texts[s], "all").length,
  })),
  {
    name: "cl100k_base/messages",
    bytes: messages.reduce((n, m) => n + bytes(m), 0),
    count: () => messages.reduce((n, m) => n + enc.encode(m, "all").length, 0),
  },
];

if (mode === "check") {
  const expected = JSON.parse(read("counts.json"));
  let ok = true;
  for (const c of cases) {
    const key = c.name.split("/")[1];
    const got = c.count();
    const same = got === expected[key];
    ok &&= same;
    console.log(`${same ? "same" : "DIFFERENT"}  ${key.padEnd(9)} tiktoken ${got}, korvend ${expected[key]}`);
  }
  process.exit(ok ? 0 : 1);
}

// Runs a case until at least a second has passed (after one warm-up run) and
// returns the mean seconds per run, as Google Benchmark reports it.
function measure(run) {
  run();
  let runs = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < 1.0 || runs < 3) {
    run();
    ++runs;
    elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  }
  return elapsed / runs;
}

let ours = {};
if (korvendJson) {
  for (const b of JSON.parse(fs.readFileSync(korvendJson, "utf8")).benchmarks) {
    // Google Benchmark appends settings such as "/min_time:1.000" to the name.
    if (b.run_type === "iteration") ours[b.name.replace(/\/min_time:[^/]*$/, "")] = b.bytes_per_second / 1e6;
  }
}

const mb = (x) => x.toFixed(2).padStart(9);
console.log(`${"case".padEnd(22)} ${"MB".padStart(6)} ${"tiktoken MB/s".padStart(14)}` +
            `${korvendJson ? ` ${"korvend MB/s".padStart(13)} ${"ratio".padStart(7)}` : ""}`);
let worst = Infinity;
for (const c of cases) {
  const seconds = measure(c.count);
  const theirs = c.bytes / 1e6 / seconds;
  let line = `${c.name.padEnd(22)} ${(c.bytes / 1e6).toFixed(2).padStart(6)} ${mb(theirs).padStart(14)}`;
  if (korvendJson && ours[c.name] !== undefined) {
    const ratio = ours[c.name] / theirs;
    worst = Math.min(worst, ratio);
    line += ` ${mb(ours[c.name]).padStart(13)} ${ratio.toFixed(1).padStart(6)}x`;
  }
  console.log(line);
}
enc.free();
if (korvendJson && worst !== Infinity) {
  console.log(`lowest ratio ${worst.toFixed(1)}x; goal ${GOAL}x: ${worst >= GOAL ? "met" : "NOT met"}`);
  process.exit(worst >= GOAL ? 0 : 1);
}
