// The reference side of the token counting benchmark: the npm package
// tiktoken (Rust compiled to WebAssembly) counting the same corpus.
//
//   node tiktoken_bench.mjs check DIR
//       compares tiktoken's counts with DIR/counts.json
//   node tiktoken_bench.mjs time DIR SECONDS OUT_JSON
//       measures tiktoken for about SECONDS per case and writes the MB/s
//       of each case to OUT_JSON
//   node tiktoken_bench.mjs compare DIR ROUNDS [GOAL]
//       reads round R's figures from DIR/korvend-R.json (Google Benchmark
//       JSON) and DIR/tiktoken-R.json, R = 1..ROUNDS, and prints both side
//       by side: the median MB/s of each, and the median over the rounds of
//       korvend's MB/s / tiktoken's MB/s in the same round; with GOAL (a
//       ratio every class must reach), prints the goal line of each class
//       (goal: <class> MB/s at least GOALx tiktoken's: <ratio>x (met)), and
//       fails when one is not met
//
// The sections are the keys of DIR/counts.json; "messages" is the list of
// NUL-separated texts in DIR/messages.txt, counted one by one.
import fs from "node:fs";
import path from "node:path";
import { get_encoding } from "tiktoken";

const [mode, dir, ...rest] = process.argv.slice(2);
if (!["check", "time", "compare"].includes(mode) || !dir) {
  console.error(
    "usage: tiktoken_bench.mjs check DIR | time DIR SECONDS OUT_JSON | compare DIR ROUNDS [GOAL]");
  process.exit(2);
}

const readJson = (file) => JSON.parse(fs.readFileSync(path.join(dir, file), "utf8"));
const expected = readJson("counts.json");
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

if (mode === "compare") {
  const rounds = Number(rest[0]);
  const goal = rest[1] === undefined ? undefined : Number(rest[1]);
  const korvend = {};  // case -> MB/s of each round
  const tiktoken = {};
  const ratios = {};
  for (let r = 1; r <= rounds; ++r) {
    const theirs = readJson(`tiktoken-${r}.json`);
    for (const b of readJson(`korvend-${r}.json`).benchmarks) {
      if (b.run_type !== "iteration") continue;
      // Google Benchmark appends settings such as "/min_time:0.300" and
      // "/real_time" to a name.
      const name = b.name.replace(/(\/min_time:[^/]*|\/real_time)+$/, "");
      const ours = b.bytes_per_second / 1e6;
      (korvend[name] ??= []).push(ours);
      if (theirs[name] !== undefined) {
        (tiktoken[name] ??= []).push(theirs[name]);
        (ratios[name] ??= []).push(ours / theirs[name]);
      }
    }
  }
  const mb = (x) => (x === undefined ? "-" : x.toFixed(2));
  console.log(`${rounds} rounds, korvend and tiktoken in turn; medians over the rounds`);
  console.log(`${"case".padEnd(22)} ${"tiktoken MB/s".padStart(14)} ${"korvend MB/s".padStart(13)}` +
              ` ${"ratio".padStart(7)}`);
  const goals = [];  // the goal line of each class with a ratio
  let missed = 0;
  for (const name of Object.keys(korvend)) {
    const ratio = ratios[name] && median(ratios[name]);
    console.log(`${name.padEnd(22)} ${mb(tiktoken[name] && median(tiktoken[name])).padStart(14)}` +
                ` ${mb(median(korvend[name])).padStart(13)}` +
                ` ${(ratio === undefined ? "-" : `${ratio.toFixed(1)}x`).padStart(7)}`);
    if (goal !== undefined && ratio !== undefined) {
      if (!(ratio >= goal)) ++missed;
      goals.push(`goal: ${name} MB/s at least ${goal}x tiktoken's: ${ratio.toFixed(2)}x ` +
                 `(${ratio >= goal ? "met" : "NOT met"})`);
    }
  }
  for (const line of goals) console.log(line);
  process.exit(missed === 0 ? 0 : 1);
}

const enc = get_encoding("cl100k_base");
const cases = Object.keys(expected).map((key) => {
  if (key === "messages") {
    const raw = fs.readFileSync(path.join(dir, "messages.txt"));
    const messages = raw.toString("utf8").split("\0");
    return {
      key,
      bytes: raw.length - (messages.length - 1),
      count: () => messages.reduce((n, m) => n + enc.encode(m, "all").length, 0),
    };
  }
  // Read as a lossy UTF-8 decoder reads it, as korvend does; the throughput
  // is of the file's own bytes.
  const raw = fs.readFileSync(path.join(dir, `${key}.txt`));
  const text = raw.toString("utf8");
  return { key, bytes: raw.length, count: () => enc.encode(text, "all").length };
});

if (mode === "check") {
  let identical = 0;
  for (const c of cases) {
    const got = c.count();
    const same = got === expected[c.key];
    if (same) ++identical;
    console.log(`${same ? "same" : "DIFFERENT"}  ${c.key.padEnd(9)} tiktoken ${got}, korvend ${expected[c.key]}`);
  }
  const ok = identical === cases.length;
  console.log(`goal: counts identical to tiktoken's in every class: ` +
              `${identical} of ${cases.length} classes (${ok ? "met" : "NOT met"})`);
  enc.free();
  process.exit(ok ? 0 : 1);
}

// Runs a case until at least `seconds` have passed and returns the mean
// seconds per run, as Google Benchmark reports it. As many seconds of
// warm-up runs come first, so that the WebAssembly code is measured after
// the engine has compiled its hot functions fully.
function measure(run, seconds) {
  const repeat = () => {
    let runs = 0;
    const start = process.hrtime.bigint();
    let elapsed = 0;
    while (elapsed < seconds) {
      run();
      ++runs;
      elapsed = Number(process.hrtime.bigint() - start) / 1e9;
    }
    return elapsed / runs;
  };
  repeat();
  return repeat();
}

const [seconds, out] = [Number(rest[0]), rest[1]];
if (!(seconds > 0) || !out) {
  console.error("usage: tiktoken_bench.mjs time DIR SECONDS OUT_JSON");
  process.exit(2);
}
const figures = {};
for (const c of cases) figures[`cl100k_base/${c.key}`] = c.bytes / 1e6 / measure(c.count, seconds);
enc.free();
fs.writeFileSync(out, JSON.stringify(figures, null, 1) + "\n");
