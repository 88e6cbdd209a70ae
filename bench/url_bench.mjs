// Times Node's new URL() over every input of the web-platform-tests URL
// cases, repeated to 300,000 parses, the best of five passes, as
// bench_url does for parse_url.
import { readFileSync } from 'node:fs';

const parses = 300000;
const cases = JSON.parse(readFileSync(process.argv[2], 'utf8'))
  .filter((entry) => typeof entry === 'object')
  .map((entry) => [entry.input, entry.base ?? undefined]);
const rounds = Math.ceil(parses / cases.length);
const total = rounds * cases.length;

let best = Infinity;
let ok = 0;
let checksum = 0;
for (let run = 0; run < 5; ++run) {
  ok = 0;
  checksum = 0;
  const start = process.hrtime.bigint();
  for (let round = 0; round < rounds; ++round) {
    for (const [input, base] of cases) {
      try {
        checksum += new URL(input, base).href.length;
        ++ok;
      } catch {
        // a failure entry
      }
    }
  }
  const ns = Number(process.hrtime.bigint() - start) / total;
  if (ns < best) best = ns;
}
console.log(`node ${process.version}: new URL() ${best.toFixed(1)} ns per parse;` +
  ` ${total} parses of ${cases.length} inputs, ${ok / rounds} succeed, checksum ${checksum}`);
console.log(`node_url_ns ${best.toFixed(3)}`);
