// Times Node's new URL() over the inputs of the web-platform-tests URL
// cases, repeated to 300,000 parses, the best of five passes, over the same
// two sets as bench_url: every input, and the inputs that parse.
import { readFileSync } from 'node:fs';

const parses = 300000;
const entries = JSON.parse(readFileSync(process.argv[2], 'utf8')).filter((entry) => typeof entry === 'object');

function time(set, cases) {
  const rounds = Math.ceil(parses / cases.length);
  const total = rounds * cases.length;
  let best = Infinity;
  let ok = 0;
  for (let run = 0; run < 5; ++run) {
    ok = 0;
    let checksum = 0;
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
    if (checksum === 0) console.log('(no URL parsed)');
  }
  console.log(`node ${process.version} new URL(), ${set}: ${best.toFixed(1)} ns per parse;` +
    ` ${total} parses of ${cases.length} inputs, ${ok / rounds} parse`);
  console.log(`node_url_ns_${set} ${best.toFixed(3)}`);
}

const pair = (entry) => [entry.input, entry.base ?? undefined];
time('all', entries.map(pair));
time('valid', entries.filter((entry) => !entry.failure).map(pair));
