// velloran.exe, the Windows build, under Wine: a stand-in of the service where
// the packaged service's runtime\node.exe belongs. The service's command line,
// folder, environment and log; the box when the service ends before the
// window opens; a later --quit that ends the shell and, through its job, a
// service that ignores "quit"; the tray icon's menu. Runs when
// VELLORAN_WIN32_BUILD_DIR names the Windows build.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { exitOf, tool } from './lib/shell.mjs';
import { dismissBox, pressKeys } from './lib/desktop.mjs';
import { guarded, repoRoot, sleep, waitFor } from './lib/standin.mjs';
import { killAll, localData } from './lib/wine.mjs';

const buildDir = process.env.VELLORAN_WIN32_BUILD_DIR;
const skip = buildDir ? false : 'VELLORAN_WIN32_BUILD_DIR names no Windows build';
const prefix = buildDir && join(buildDir, 'wineprefix');
const windows = (path) => `Z:${path.replaceAll('/', '\\')}`;

// The executable with the stand-in beside it, as a packaged shell is laid out.
function makeInstall() {
  const root = mkdtempSync(join(tmpdir(), 'velloran-wine-'));
  mkdirSync(join(root, 'runtime'));
  mkdirSync(join(root, 'harness'));
  copyFileSync(join(buildDir, 'velloran.exe'), join(root, 'velloran.exe'));
  copyFileSync(join(buildDir, 'tests', 'velloran_win32_service.exe'), join(root, 'runtime', 'node.exe'));
  return root;
}

const started = new Set();

function startExe(root, args, env = {}) {
  const child = guarded(spawn(join(repoRoot, 'scripts', 'wine_run.sh'), ['--prefix', prefix, join(root, 'velloran.exe'), ...args], {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  }));
  child.stderrText = '';
  child.stdout.resume();
  child.stderr.on('data', (d) => (child.stderrText += d));
  child.result = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  started.add(child);
  return child;
}

const readLog = (data) => {
  const file = join(data.folder, 'logs', 'service.log');
  return existsSync(file) ? readFileSync(file, 'utf8') : '';
};

// Processes of this install still running, by their Linux or Windows path.
function processesOf(root) {
  const left = [];
  for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    let line;
    try {
      line = readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' ');
    } catch {
      continue;
    }
    if (line.includes(root) || line.includes(windows(root))) left.push(`${pid} ${line}`);
  }
  return left;
}

test('the service starts with its packaged command line, and its early end shows the box and ends with 1',
  { skip }, async () => {
    const root = makeInstall();
    const data = localData(prefix);
    try {
      const harness = windows(join(root, 'harness'));
      const shell = startExe(root, ['--folder', harness], { VELLORAN_STANDIN_EXIT_AT_ONCE: '0' });
      await dismissBox('Velloran service did not start', { timeoutMs: 30000 });
      assert.deepEqual(await exitOf(shell, 20000), { code: 1, signal: null });

      const runtime = `${windows(root)}\\runtime`;
      const log = readLog(data);
      const started = /^stand-in: started pid=\d+ parent=(\d+) cwd=(.*)$/m.exec(log);
      assert.ok(started, log);
      assert.ok(Number(started[1]) > 0, 'VELLORAN_PARENT_PID is set');
      assert.equal(started[2], harness);
      const args = [...log.matchAll(/^stand-in: arg (.*)$/gm)].map((m) => m[1]);
      assert.deepEqual(args, [`${runtime}\\service/main.mjs`, '--brand', 'Velloran', '--repo', harness,
        '--ui', `${runtime}\\ui`, '--state', `${data.windowsPath}\\state`]);
      assert.ok(existsSync(join(data.folder, 'state')), 'the state folder is made');
      assert.deepEqual(processesOf(root), []);
    } finally {
      killAll(started);
      rmSync(root, { recursive: true, force: true });
    }
  });

test('a later --quit ends the shell with 0, and the job ends a service that ignores "quit"', { skip }, async () => {
  const root = makeInstall();
  const data = localData(prefix);
  try {
    const shell = startExe(root, ['--folder', windows(join(root, 'harness'))], { VELLORAN_STANDIN_IGNORE_QUIT: '1' });
    await waitFor(() => /^stand-in: arg --state$/m.test(readLog(data)), 30000, 'the service to start', 100);
    assert.equal(processesOf(root).filter((line) => line.includes('node.exe')).length, 1);

    const later = startExe(root, ['--quit']);
    assert.deepEqual(await exitOf(later, 30000), { code: 0, signal: null }, later.stderrText);
    assert.deepEqual(await exitOf(shell, 30000), { code: 0, signal: null }, shell.stderrText);
    assert.match(readLog(data), /^stand-in: received quit$/m);
    await waitFor(() => processesOf(root).length === 0, 5000, 'no process of the install left', 100);
  } finally {
    killAll(started);
    rmSync(root, { recursive: true, force: true });
  }
});

// Wine's windows of `program` in the window tree under `top` (an X window id
// or 'root'), with their absolute places.
async function windowsOf(program, top = 'root') {
  const tree = await tool('xwininfo', ...(top === 'root' ? ['-root'] : ['-id', top]), '-tree');
  const found = [];
  const pattern = /\("([^"]+)" "[^"]*"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)/g;
  for (const [, name, width, height, x, y] of tree.matchAll(pattern)) {
    if (name === program) found.push({ width: Number(width), height: Number(height), x: Number(x), y: Number(y) });
  }
  return found;
}

test("the tray icon's menu quits the shell and stops the service", { skip }, async () => {
  const root = makeInstall();
  const data = localData(prefix);
  try {
    const shell = startExe(root, ['--folder', windows(join(root, 'harness'))]);
    await waitFor(() => /^stand-in: arg --state$/m.test(readLog(data)), 30000, 'the service to start', 100);
    // Wine's notification area hands the icon to the X tray (trayer's panel)
    // in a window of its explorer.exe.
    const panel = (await tool('xdotool', 'search', '--name', '^panel$')).split('\n')[0];
    const icon = await waitFor(async () => (await windowsOf('explorer.exe', panel)).find((w) => w.width >= 16),
      15000, 'the tray icon', 100);
    // The pointer stays on the icon: moved away, it left Wine's menu deaf to keys.
    await tool('xdotool', 'mousemove', String(icon.x + (icon.width >> 1)), String(icon.y + (icon.height >> 1)),
      'sleep', '0.05', 'click', '3');
    // Three entries and a separator; the last one quits.
    await waitFor(async () => (await windowsOf('velloran.exe')).some((w) => w.width > 100 && w.height > 40), 10000,
      'the tray menu', 100);
    // Keys reach the menu once Wine has grabbed the keyboard for it.
    await sleep(300);
    await pressKeys('Up');
    await sleep(100);
    await pressKeys('Return');
    assert.deepEqual(await exitOf(shell, 30000), { code: 0, signal: null }, shell.stderrText);
    assert.match(readLog(data), /^stand-in: received quit$/m);
    await waitFor(() => processesOf(root).length === 0, 5000, 'no process of the install left', 100);
  } finally {
    killAll(started);
    rmSync(root, { recursive: true, force: true });
  }
});
