// The main window against a minimal GTK + WebKitGTK program, in one run on
// one display (bench/window_bench.sh runs it under Xvfb):
//   time: the shell, from the stand-in writing "ready" to the page's load
//         event in the main window; the minimal program, from its start to
//         the load event of the same page (and, for a stricter baseline,
//         from the points it has reached that the shell has already passed
//         at "ready": GTK up, WebKit's default context made)
//   memory: VmRSS of the process plus its WebKit child processes, some
//         seconds after the load, counted the same way for both
// Each side runs in a fresh sandbox (own HOME and XDG folders, so WebKit
// starts with empty caches on both sides). One unmeasured warm-up round, then
// ROUNDS rounds in alternating order; the medians give the ratios.
// Usage: VELLORAN_BUILD_DIR=<build> node bench/window_bench.mjs [ROUNDS]
import { spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

import {
  buildDir, getJson, killSandbox, makeSandbox, sleep, standin, startShell, tool, waitFor, waitForWindow,
} from '../tests/e2e/lib/shell.mjs';
import { standinScript } from '../tests/e2e/lib/standin.mjs';

const rounds = Number(process.argv[2] ?? 5);
const minimalBinary = join(buildDir, 'bench', 'bench_minimal_webview');
const settleMs = 3000; // after the load, before memory is read
const loadTimeoutMs = 30000;

// ------------------------------------------------------------ memory

function status(pid) {
  const fields = {};
  for (const line of readFileSync(`/proc/${pid}/status`, 'utf8').split('\n')) {
    const m = /^(\w+):\s+(\d+) kB/.exec(line);
    if (m) fields[m[1]] = Number(m[2]);
  }
  const name = /^Name:\s+(.*)$/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1];
  return { name, rssKb: fields.VmRSS ?? 0 };
}

function pssKb(pid) {
  try {
    const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

// The process and every WebKit process below it (directly or through a
// sandbox helper); the shell's other children (the service) do not count.
function webkitTree(root) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'latin1');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {
      // gone
    }
  }
  const members = [];
  const walk = (pid) => {
    for (const child of children.get(pid) ?? []) {
      try {
        const { name } = status(child);
        if (name.startsWith('WebKit')) members.push(child);
      } catch {
        continue;
      }
      walk(child);
    }
  };
  walk(root);
  return [root, ...members];
}

function memory(root) {
  let rssKb = 0;
  let pss = 0;
  const names = [];
  for (const pid of webkitTree(root)) {
    const s = status(pid);
    rssKb += s.rssKb;
    pss += pssKb(pid);
    names.push(`${s.name}:${Math.round(s.rssKb / 1024)}M`);
  }
  return { rssKb, pssKb: pss, names };
}

// ------------------------------------------------------------ the two sides

const loadedOnce = (port) => waitFor(async () => (await getJson(port, '/control/loaded'))[0], loadTimeoutMs,
  'the page load report', 20);

async function windowGeometry() {
  try {
    const id = await waitForWindow('Velloran', 5000);
    return (await tool('xdotool', 'getwindowgeometry', id)).replace(/\s+/g, ' ');
  } catch {
    return 'unknown';
  }
}

async function runShell() {
  const sandbox = makeSandbox('velloran-bench-');
  try {
    const child = startShell(sandbox, ['--folder', sandbox.harness]);
    const { port } = await standin(sandbox, loadTimeoutMs);
    const loaded = await loadedOnce(port);
    const { readyAt } = await getJson(port, '/control/info');
    await sleep(settleMs);
    const mem = memory(child.pid);
    const geometry = await windowGeometry();
    return { ms: loaded.at - readyAt, ...mem, geometry };
  } finally {
    await killSandbox(sandbox);
    sandbox.cleanup();
  }
}

async function runMinimal() {
  const sandbox = makeSandbox('velloran-bench-');
  try {
    // The stand-in alone serves the same page; its input stays open.
    spawn('node', [standinScript], { env: sandbox.env, stdio: ['pipe', 'ignore', 'ignore'] });
    const { port } = await standin(sandbox, loadTimeoutMs);
    const startedAt = Date.now();
    const child = spawn(minimalBinary, [`http://127.0.0.1:${port}/`, '1766', '994'],
      { env: sandbox.env, stdio: ['ignore', 'pipe', 'ignore'] });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    const loaded = await loadedOnce(port);
    await sleep(settleMs);
    const mem = memory(child.pid);
    const at = (name) => Number(new RegExp(`^${name} (\\S+)`, 'm').exec(out)?.[1]);
    return {
      ms: loaded.at - startedAt, fromMainMs: Math.round(loaded.at - at('start')),
      fromGtkMs: Math.round(loaded.at - at('gtk-ready')), fromContextMs: Math.round(loaded.at - at('context-ready')),
      ...mem,
    };
  } finally {
    await killSandbox(sandbox);
    sandbox.cleanup();
  }
}

// ------------------------------------------------------------ the run

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const mib = (kb) => (kb / 1024).toFixed(1);

await runShell();
await runMinimal();

const shell = [];
const minimal = [];
for (let round = 0; round < rounds; ++round) {
  const order = round % 2 === 0 ? ['shell', 'minimal'] : ['minimal', 'shell'];
  for (const side of order) {
    if (side === 'shell') {
      const r = await runShell();
      shell.push(r);
      console.log(`round ${round + 1} shell: ready to load ${r.ms} ms, RSS ${mib(r.rssKb)} MiB (PSS ${mib(r.pssKb)}) ` +
        `[${r.names.join(' ')}] window ${r.geometry}`);
    } else {
      const r = await runMinimal();
      minimal.push(r);
      console.log(`round ${round + 1} minimal: start to load ${r.ms} ms (from main() ${r.fromMainMs} ms, ` +
        `from gtk_init() done ${r.fromGtkMs} ms, from the web context made ${r.fromContextMs} ms), ` +
        `RSS ${mib(r.rssKb)} MiB (PSS ${mib(r.pssKb)}) [${r.names.join(' ')}]`);
    }
  }
}

const shellMs = median(shell.map((r) => r.ms));
const minimalMs = median(minimal.map((r) => r.ms));
const minimalMainMs = median(minimal.map((r) => r.fromMainMs));
const minimalGtkMs = median(minimal.map((r) => r.fromGtkMs));
const minimalContextMs = median(minimal.map((r) => r.fromContextMs));
const shellRss = median(shell.map((r) => r.rssKb));
const minimalRss = median(minimal.map((r) => r.rssKb));
const shellPss = median(shell.map((r) => r.pssKb));
const minimalPss = median(minimal.map((r) => r.pssKb));
console.log(`medians of ${rounds}: shell ready to load ${shellMs} ms, minimal start to load ${minimalMs} ms ` +
  `(from main() ${minimalMainMs} ms, from gtk_init() done ${minimalGtkMs} ms, from the web context made ` +
  `${minimalContextMs} ms); RSS shell ${mib(shellRss)} MiB, minimal ${mib(minimalRss)} MiB ` +
  `(PSS ${mib(shellPss)} / ${mib(minimalPss)} MiB)`);
console.log(`load time ratio (shell / minimal): ${(shellMs / minimalMs).toFixed(2)}` +
  ` (against the minimal program's time from main(): ${(shellMs / minimalMainMs).toFixed(2)},` +
  ` from gtk_init() done: ${(shellMs / minimalGtkMs).toFixed(2)},` +
  ` from the web context made, as the shell has it before "ready": ${(shellMs / minimalContextMs).toFixed(2)})`);
console.log(`memory ratio, VmRSS (shell / minimal): ${(shellRss / minimalRss).toFixed(2)}` +
  ` (PSS: ${(shellPss / minimalPss).toFixed(2)})`);
