// Times Node's JSON.parse over the request lines written by bench_json, the
// same way bench_json times its own reader: the best of thirty passes, each
// reading the "type" of every request.
import { readFileSync } from 'node:fs';

const lines = readFileSync(process.argv[2], 'utf8').split('\n');
if (lines.at(-1) === '') lines.pop();

let best = Infinity;
let checksum = 0;
for (let run = 0; run < 30; ++run) {
  checksum = 0;
  const start = process.hrtime.bigint();
  for (const line of lines) checksum += JSON.parse(line).type.length;
  const took = Number(process.hrtime.bigint() - start) / 1e6;
  if (took < best) best = took;
}
console.log(`node: JSON.parse ${best.toFixed(1)} ms over ${lines.length} lines (checksum ${checksum})`);
console.log(`node_parse_ms ${best.toFixed(3)}`);
