// Node's side of the reader benchmark: readline over the same file (or over
// standard input with "-"), JSON.parse of every line and a look at its "type",
// as a service reader written in Node would do it. Prints the best of RUNS
// passes for a file, one pass for standard input.
// Usage: node bench/reader_readline.mjs FILE|- [RUNS]
import { createReadStream } from 'node:fs';
import { createInterface } from 'node:readline';

const [path, runsText = '3'] = process.argv.slice(2);
const fromStdin = path === '-';
const runs = fromStdin ? 1 : Number(runsText);

function pass() {
  return new Promise((resolve, reject) => {
    const input = fromStdin ? process.stdin : createReadStream(path);
    input.on('error', reject);
    const start = process.hrtime.bigint();
    let lines = 0;
    let requests = 0;
    let titles = 0;
    const rl = createInterface({ input, crlfDelay: Infinity });
    rl.on('line', (line) => {
      ++lines;
      let message;
      try {
        message = JSON.parse(line);
      } catch {
        return;
      }
      if (message === null || typeof message !== 'object' || typeof message.type !== 'string') return;
      ++requests;
      if (message.type === 'title') ++titles;
    });
    rl.on('close', () => resolve({ lines, requests, titles, ms: Number(process.hrtime.bigint() - start) / 1e6 }));
  });
}

let best;
for (let run = 0; run < runs; ++run) {
  const result = await pass();
  if (!best || result.ms < best.ms) best = result;
}
console.log(`node: ${best.lines} lines (${best.requests} with a text type, ${best.titles} titles) in ` +
  `${best.ms.toFixed(1)} ms, ${Math.round(best.lines / (best.ms / 1000))} lines/s`);
console.log(`node_lines ${best.lines}`);
console.log(`node_ms ${best.ms.toFixed(3)}`);
