// A 40-tile "full_page" snapshot against a minimal GTK + WebKitGTK program,
// in one run on one display (bench/snap_bench.sh runs it under Xvfb), for two
// pages: "light", bands of six colours that PNG packs to a few kilobytes a
// tile, and "heavy", grey noise that no encoder packs below a byte a pixel
// (about 1 MiB a tile, a reply line of about 50 MiB):
//   the shell: a Browser tab view of 1280 x 800 on a page of 40 viewports
//         and more; from the stand-in writing the "browser-snap" line to the
//         stand-in having read the whole reply line (both stand-in clocks);
//   the minimal program: the same page in a web view of the same size, the
//         same 40 rectangles scrolled into view, snapshot and PNG-encoded.
// ROUNDS rounds each after one unmeasured warm-up round; the medians and the
// bests give the ratios. The light page's last reply line then goes to
// bench_reply, which times it through the real pipe against the same bytes
// written raw.
// Usage: VELLORAN_BUILD_DIR=<build> node bench/snap_bench.mjs [ROUNDS] [PAGE...]
//   PAGE: light, heavy (default both)
import { execFile, spawn } from 'node:child_process';
import { rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { launch, waitForViewable } from '../tests/e2e/lib/desktop.mjs';
import { buildDir, getJson, killSandbox, makeSandbox, sleep, standin, waitFor } from '../tests/e2e/lib/shell.mjs';
import { postText } from '../tests/e2e/lib/standin.mjs';

const rounds = Number(process.argv[2] ?? 5);
const chosen = process.argv.length > 3 ? process.argv.slice(3) : ['light', 'heavy'];
const WIDTH = 1280;
const HEIGHT = 800;
const PAGE_HEIGHT = 48000; // 60 viewports: the capture stops at 40

const colours = ['#c0392b', '#27ae60', '#2980b9', '#f1c40f', '#8e44ad', '#16a085'];
let bands = '<!doctype html><meta charset="utf-8"><body style="margin:0">';
for (let y = 0; y < PAGE_HEIGHT; y += 100) {
  bands += `<div style="height:100px;background:${colours[(y / 100) % 6]};font:20px sans-serif">${y}</div>`;
}
// One picture of noise, 1000 rows high so that no two tiles are alike,
// repeated down the page; made before the load ends.
const noise = `<!doctype html><meta charset="utf-8"><body style="margin:0;height:${PAGE_HEIGHT}px">
<script>
const canvas = document.createElement('canvas');
canvas.width = ${WIDTH};
canvas.height = 1000;
const context = canvas.getContext('2d');
const image = context.createImageData(canvas.width, canvas.height);
const grey = new Uint8Array(canvas.width * canvas.height);
for (let at = 0; at < grey.length; at += 65536) crypto.getRandomValues(grey.subarray(at, at + 65536));
const words = new Uint32Array(image.data.buffer);
for (let i = 0; i < grey.length; i += 1) words[i] = 0xff000000 | (grey[i] * 0x010101);
context.putImageData(image, 0, 0);
document.body.style.background = 'url(' + canvas.toDataURL() + ')';
</script>`;
const pages = { light: { path: '/bands', html: bands }, heavy: { path: '/noise', html: noise } };
for (const name of chosen) if (!pages[name]) throw new Error(`no page ${name}: light or heavy`);
const server = createServer((req, res) => {
  const found = Object.values(pages).find((p) => p.path === req.url);
  res.writeHead(found ? 200 : 404, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end(found?.html ?? '');
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const origin = `http://127.0.0.1:${server.address().port}`;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const best = (values) => Math.min(...values);

// ------------------------------------------------------------ the shell

async function shellRounds(url) {
  const sandbox = makeSandbox('velloran-bench-');
  try {
    const shell = await launch(sandbox);
    const { port } = await standin(sandbox);
    await waitForViewable('Velloran', { pid: shell.pid });
    // The tab's events reach the stand-in through the main page: it must be up first.
    await waitFor(async () => (await getJson(port, '/control/loaded')).length > 0, 60000, 'the main page');
    const send = async (message) => (await postText(port, '/control/send', JSON.stringify(message))).at;
    await send({ type: 'browser', action: 'show', id: 'bench', url, x: 0, y: 40, width: WIDTH, height: HEIGHT });
    await waitFor(async () => (await getJson(port, '/control/events'))
      .some((e) => e.name === 'vlr-browser' && e.detail.loading === false), 60000, 'the page load');
    await sleep(500);
    const times = [];
    let bytes = 0;
    let lastIndex = -1;
    for (let round = 0; round <= rounds; round += 1) {
      const requestId = `bench-${round}`;
      const sentAt = await send({ type: 'browser-snap', requestId, mode: 'full_page', browserId: 'bench' });
      const found = await waitFor(async () => {
        const meta = await getJson(port, '/control/received-meta');
        const index = meta.findIndex((m) => m.tail.includes(`"requestId":"${requestId}"`));
        return index === -1 ? undefined : { index, ...meta[index] };
      }, 60000, `the reply to ${requestId}`, 2);
      if (round > 0) times.push(found.at - sentAt);
      bytes = found.length;
      lastIndex = found.index;
    }
    const response = await fetch(`http://127.0.0.1:${port}/control/received-line?index=${lastIndex}`);
    if (!response.ok) throw new Error(`the reply line: HTTP ${response.status}`);
    const last = await response.text();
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

function minimalRounds(url) {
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

for (const name of chosen) {
  const url = origin + pages[name].path;
  const baseline = await minimalRounds(url);
  const ours = await shellRounds(url);
  const times = (values) => values.map((t) => t.toFixed(0)).join(' ');
  console.log(`${name} page, 40 tiles of ${WIDTH}x${HEIGHT}, ${rounds} rounds each:`);
  console.log(`  shell, request line to reply line read: median ${median(ours.times).toFixed(1)} ms, `
    + `best ${best(ours.times).toFixed(1)} ms (${times(ours.times)}), reply line ${(ours.bytes / 2 ** 20).toFixed(2)} MiB`);
  console.log(`  minimal WebKitGTK program, scroll + snapshot + PNG: median ${median(baseline.times).toFixed(1)} ms, `
    + `best ${best(baseline.times).toFixed(1)} ms (${times(baseline.times)}), PNG ${(baseline.bytes / 2 ** 20).toFixed(2)} MiB`);
  console.log(`  ratio (shell / minimal program): medians ${(median(ours.times) / median(baseline.times)).toFixed(3)}, `
    + `bests ${(best(ours.times) / best(baseline.times)).toFixed(3)}`);
  if (name === 'light') {
    const { stdout } = await promisify(execFile)(join(buildDir, 'bench', 'bench_reply'), ['300', ours.replyFile]);
    console.log('  the same reply line through the real pipe (bench_reply):');
    console.log(stdout.trim().split('\n').map((l) => `    ${l}`).join('\n'));
  }
  rmSync(ours.replyFile, { force: true });
}
server.close();
