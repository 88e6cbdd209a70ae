// A 40-tile "full_page" snapshot against a minimal GTK + WebKitGTK program,
// in one run on one display (bench/snap_bench.sh runs it under Xvfb):
//   the shell: a Browser tab view of 1280 x 800 on a page of 40 viewports
//         and more; from the stand-in writing the "browser-snap" line to the
//         stand-in having read the whole reply line (both stand-in clocks);
//   the minimal program: the same page in a web view of the same size, the
//         same 40 rectangles scrolled into view, snapshot and PNG-encoded.
// ROUNDS rounds each after one unmeasured warm-up round; the medians give
// the ratio. The last reply line then goes to bench_reply, which times it
// through the real pipe against the same bytes written raw.
// Usage: VELLORAN_BUILD_DIR=<build> node bench/snap_bench.mjs [ROUNDS]
import { execFile, spawn } from 'node:child_process';
import { rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { launch, waitForViewable } from '../tests/e2e/lib/desktop.mjs';
import { buildDir, getJson, killSandbox, makeSandbox, sleep, standin, waitFor } from '../tests/e2e/lib/shell.mjs';
import { postText } from '../tests/e2e/lib/standin.mjs';

const rounds = Number(process.argv[2] ?? 5);
const WIDTH = 1280;
const HEIGHT = 800;
const PAGE_HEIGHT = 48000; // 60 viewports: the capture stops at 40

const colours = ['#c0392b', '#27ae60', '#2980b9', '#f1c40f', '#8e44ad', '#16a085'];
let page = '<!doctype html><meta charset="utf-8"><body style="margin:0">';
for (let y = 0; y < PAGE_HEIGHT; y += 100) {
  page += `<div style="height:100px;background:${colours[(y / 100) % 6]};font:20px sans-serif">${y}</div>`;
}
const server = createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end(page);
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const url = `http://127.0.0.1:${server.address().port}/bands`;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// ------------------------------------------------------------ the shell

async function shellRounds() {
  const sandbox = makeSandbox('velloran-bench-');
  try {
    const shell = await launch(sandbox);
    const { port } = await standin(sandbox);
    await waitForViewable('Velloran', { pid: shell.pid });
    const send = async (message) => (await postText(port, '/control/send', JSON.stringify(message))).at;
    await send({ type: 'browser', action: 'show', id: 'bench', url, x: 0, y: 40, width: WIDTH, height: HEIGHT });
    await waitFor(async () => (await getJson(port, '/control/events'))
      .some((e) => e.name === 'vlr-browser' && e.detail.loading === false), 20000, 'the page load');
    await sleep(500);
    const times = [];
    let bytes = 0;
    for (let round = 0; round <= rounds; round += 1) {
      const requestId = `bench-${round}`;
      const sentAt = await send({ type: 'browser-snap', requestId, mode: 'full_page', browserId: 'bench' });
      const read = await waitFor(async () => (await getJson(port, '/control/received-meta'))
        .find((m) => m.tail.includes(`"requestId":"${requestId}"`)), 60000, `the reply to ${requestId}`, 2);
      if (round > 0) times.push(read.at - sentAt);
      bytes = read.length;
    }
    const lines = await getJson(port, '/control/received');
    const last = lines.findLast((l) => l.includes(`"requestId":"bench-${rounds}"`));
    const tiles = JSON.parse(last).images?.length;
    if (tiles !== 40) throw new Error(`the shell answered ${tiles} tiles`);
    const replyFile = join(sandbox.root, '..', `velloran-bench-reply-${process.pid}.json`);
    writeFileSync(replyFile, `${last}\n`);
    return { times, bytes, replyFile };
  } finally {
    await killSandbox(sandbox);
    sandbox.cleanup();
  }
}

// ------------------------------------------------------------ the minimal program

function minimalRounds() {
  return new Promise((resolve, reject) => {
    const binary = join(buildDir, 'bench', 'bench_minimal_snapshots');
    const child = spawn(binary, [url, String(WIDTH), String(HEIGHT), String(rounds + 1), '40'],
      { env: { ...process.env, GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1' }, stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.on('error', reject);
    child.on('exit', (code) => {
      if (code !== 0) return reject(new Error(`bench_minimal_snapshots exited with ${code}`));
      const found = [...out.matchAll(/^round ([\d.]+) (\d+)$/gm)]
        .map((m) => ({ ms: Number(m[1]), bytes: Number(m[2]) }));
      resolve({ times: found.slice(1).map((r) => r.ms), bytes: found.at(-1)?.bytes });
    });
  });
}

const baseline = await minimalRounds();
const ours = await shellRounds();
const mine = median(ours.times);
const theirs = median(baseline.times);
console.log(`40 tiles of ${WIDTH}x${HEIGHT}, ${rounds} rounds each:`);
console.log(`  shell, request line to reply line read: median ${mine.toFixed(1)} ms `
  + `(${ours.times.map((t) => t.toFixed(0)).join(' ')}), reply line ${(ours.bytes / 2 ** 20).toFixed(2)} MiB`);
console.log(`  minimal WebKitGTK program, scroll + snapshot + PNG: median ${theirs.toFixed(1)} ms `
  + `(${baseline.times.map((t) => t.toFixed(0)).join(' ')}), PNG ${(baseline.bytes / 2 ** 20).toFixed(2)} MiB`);
console.log(`ratio (shell / minimal program), medians: ${(mine / theirs).toFixed(3)}`);

const { stdout } = await promisify(execFile)(join(buildDir, 'bench', 'bench_reply'), ['300', ours.replyFile]);
console.log('the same reply line through the real pipe (bench_reply):');
console.log(stdout.trim().split('\n').map((l) => `  ${l}`).join('\n'));
rmSync(ours.replyFile, { force: true });
server.close();
