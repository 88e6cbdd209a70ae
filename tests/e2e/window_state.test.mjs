// The remembered window state: a window moved and resized is written to
// .window-state.json at the exit (fourteen lines, physical pixels: the outer
// position and the inner size) and put back there at the next start; a file
// that is not of that form is ignored and replaced. Maximize, minimize and
// the state of a hidden window are tried under a real window manager.

import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import {
  caughtUp, chooseTrayEntry, clickAt, isViewable, nothingLeft, openShell, trayIcon, windowInfo,
} from './lib/desktop.mjs';
import { exitOf, killSandbox, makeSandbox, startShell, waitFor, sandboxFor, wmClose } from './lib/shell.mjs';
import { guarded } from './lib/standin.mjs';

const run = promisify(execFile);

const stateFile = (sandbox) => join(sandbox.configDir(), '.window-state.json');

function fileText({ width, height, x, y, prevX, prevY }) {
  return [
    '{',
    '  "main": {',
    `    "width": ${width},`,
    `    "height": ${height},`,
    `    "x": ${x},`,
    `    "y": ${y},`,
    `    "prev_x": ${prevX},`,
    `    "prev_y": ${prevY},`,
    '    "maximized": false,',
    '    "visible": true,',
    '    "decorated": true,',
    '    "fullscreen": false',
    '  }',
    '}',
  ].join('\n');
}

// A second launch with --quit ends the running shell through its exit path.
async function quit(sandbox, shell) {
  const second = startShell(sandbox, ['--quit']);
  assert.deepEqual(await exitOf(second, 15000), { code: 0, signal: null }, 'the --quit launch');
  assert.deepEqual(await exitOf(shell, 15000), { code: 0, signal: null }, 'the running shell');
  await nothingLeft(sandbox);
}

const geometry = async (id) => {
  const { x, y, width, height } = await windowInfo(id);
  return { x, y, width, height };
};

test('a moved and resized window is saved at the exit and put back at the next start', async (t) => {
  const sandbox = sandboxFor(t);
  const first = await openShell(sandbox);
  const start = await geometry(first.id);

  const moved = { x: 200, y: 150, width: 1200, height: 700 };
  await run('xdotool', ['windowmove', first.id, String(moved.x), String(moved.y)]);
  await run('xdotool', ['windowsize', first.id, String(moved.width), String(moved.height)]);
  await waitFor(async () => JSON.stringify(await geometry(first.id)) === JSON.stringify(moved), 5000, 'the new geometry');
  await caughtUp(first.id); // the shell hears of it through its configure events
  await quit(sandbox, first.shell);

  // Fourteen lines, no final line feed; the position before the move in prev_x/prev_y.
  const saved = readFileSync(stateFile(sandbox), 'utf8');
  assert.equal(saved.split('\n').length, 14);
  assert.equal(saved, fileText({ ...moved, prevX: start.x, prevY: start.y }));

  const second = await openShell(sandbox);
  assert.deepEqual(await geometry(second.id), moved);
  const { stdout } = await run('xdotool', ['getwindowgeometry', second.id]);
  assert.match(stdout, /Position: 200,150 .*\n\s*Geometry: 1200x700/);

  // Quitting untouched writes the same record back.
  await quit(sandbox, second.shell);
  assert.equal(readFileSync(stateFile(sandbox), 'utf8'), fileText({ ...moved, prevX: start.x, prevY: start.y }));
});

test('a file with a field out of range is ignored at the start and replaced at the exit', async (t) => {
  const sandbox = sandboxFor(t);
  mkdirSync(sandbox.configDir(), { recursive: true });
  const bad = fileText({ width: -1, height: 700, x: 200, y: 150, prevX: 0, prevY: 0 });
  writeFileSync(stateFile(sandbox), bad);

  const { shell, id } = await openShell(sandbox);
  const opened = await geometry(id);
  const screen = await windowInfo('root');
  assert.ok(Math.abs(2 * opened.x + opened.width - screen.width) <= 2, `centred, not at the saved place: ${opened.x}`);
  assert.equal(readFileSync(stateFile(sandbox), 'utf8'), bad, 'left untouched until the exit');

  await quit(sandbox, shell);
  // prev_x/prev_y depend on the move events the window had on its way to the screen.
  const saved = readFileSync(stateFile(sandbox), 'utf8');
  const { prev_x: prevX, prev_y: prevY } = JSON.parse(saved).main;
  assert.equal(saved, fileText({ ...opened, prevX, prevY }));
});

test('a saved size far beyond the screen is cut to it', async (t) => {
  const sandbox = sandboxFor(t);
  mkdirSync(sandbox.configDir(), { recursive: true });
  writeFileSync(stateFile(sandbox), fileText({ width: 32767, height: 32767, x: 0, y: 0, prevX: 0, prevY: 0 }));
  const { shell, id } = await openShell(sandbox);
  const screen = await windowInfo('root');
  await waitFor(async () => {
    const g = await geometry(id);
    return g.x === 0 && g.y === 0 && g.width === screen.width && g.height === screen.height;
  }, 5000, 'the window over the whole screen, no larger');
  await quit(sandbox, shell);
  const saved = savedMain(sandbox);
  assert.deepEqual([saved.width, saved.height], [screen.width, screen.height]);
});

// ---- under a window manager: maximize, minimize and the state of a withdrawn window

// Starts openbox for one test and ends it after; the other tests run without
// a window manager, as before.
async function windowManager(t) {
  const wm = guarded(spawn('openbox', ['--sm-disable'], { stdio: 'ignore', env: process.env }));
  let failed;
  wm.once('error', (error) => (failed = error));
  t.after(async () => {
    if (failed || wm.exitCode !== null) return;
    wm.kill('SIGTERM');
    await new Promise((resolve) => wm.once('exit', resolve));
  });
  await waitFor(async () => {
    if (failed) throw new Error(`openbox (scripts/deps.sh installs it): ${failed.message}`);
    try {
      return /Name: Openbox/.test((await run('wmctrl', ['-m'])).stdout);
    } catch {
      return false;
    }
  }, 10000, 'openbox to manage the screen');
}

const netState = async (id) => (await run('xprop', ['-id', id, '_NET_WM_STATE'])).stdout;
const isMaximized = async (id) => /_NET_WM_STATE_MAXIMIZED_VERT.*_NET_WM_STATE_MAXIMIZED_HORZ|_NET_WM_STATE_MAXIMIZED_HORZ.*_NET_WM_STATE_MAXIMIZED_VERT/.test(await netState(id));
const isHidden = async (id) => /_NET_WM_STATE_HIDDEN/.test(await netState(id));

// The frame's place and the client's size, as the shell records them.
async function frameGeometry(id) {
  const { stdout } = await run('wmctrl', ['-l', '-G']);
  const line = stdout.split('\n').find((l) => Number(l.split(/\s+/)[0]) === Number(id));
  const client = await windowInfo(id);
  const extents = (await run('xprop', ['-id', id, '_NET_FRAME_EXTENTS'])).stdout.match(/(\d+), (\d+), (\d+), (\d+)/);
  const [left, , top] = extents.slice(1).map(Number);
  assert.ok(line, `wmctrl lists window ${id}`);
  return { x: client.x - left, y: client.y - top, width: client.width, height: client.height };
}

async function placeFrame(id, x, y, width, height) {
  await run('wmctrl', ['-i', '-r', id, '-e', `0,${x},${y},${width},${height}`]);
  await waitFor(async () => {
    const g = await frameGeometry(id);
    return g.x === x && g.y === y && g.width === width && g.height === height;
  }, 5000, `the frame at ${x},${y} with ${width}x${height}`);
  await caughtUp(id); // the shell hears of it through its configure events
}

async function maximize(id) {
  await run('wmctrl', ['-i', '-r', id, '-b', 'add,maximized_vert,maximized_horz']);
  // openbox sets the state once it has moved and sized the window for it.
  await waitFor(() => isMaximized(id), 5000, 'the window to be maximized');
  await caughtUp(id);
}

async function closeToTray(id) {
  await run(wmClose, [id]);
  await waitFor(async () => !(await isViewable(id)), 5000, 'the window to be hidden');
  await caughtUp(id);
}

const savedMain = (sandbox) => JSON.parse(readFileSync(stateFile(sandbox), 'utf8')).main;

test('under a window manager the maximized state survives closing to the tray and the next start', async (t) => {
  await windowManager(t);
  const sandbox = sandboxFor(t);
  const first = await openShell(sandbox);
  await placeFrame(first.id, 200, 150, 1200, 700);
  await maximize(first.id);
  const corner = await frameGeometry(first.id);

  // Hidden while maximized: shown again, it is still maximized.
  await closeToTray(first.id);
  await clickAt(await trayIcon(first.shell.trayFile), 1);
  await waitFor(() => isViewable(first.id), 5000, 'the window to be shown again');
  await waitFor(() => isMaximized(first.id), 5000, 'the shown window to be maximized');

  // Hidden again, then quit from the tray: the state it had while shown is saved.
  await closeToTray(first.id);
  await chooseTrayEntry(first.shell.trayFile, 2);
  assert.deepEqual(await exitOf(first.shell, 15000), { code: 0, signal: null });
  await nothingLeft(sandbox);
  const expected = { width: 1200, height: 700, x: corner.x, y: corner.y, prev_x: 200, prev_y: 150, maximized: true };
  assert.deepEqual(savedMain(sandbox), { ...expected, visible: true, decorated: true, fullscreen: false });

  // The next start is maximized over the place the user left it; a quit at
  // once writes the same record back.
  const second = await openShell(sandbox);
  await waitFor(() => isMaximized(second.id), 5000, 'the restored window to be maximized');
  await caughtUp(second.id); // the late configure events of the restore
  await quit(sandbox, second.shell);
  assert.deepEqual(savedMain(sandbox), { ...expected, visible: true, decorated: true, fullscreen: false });

  // Unmaximized, it goes back to the saved normal place and size.
  const third = await openShell(sandbox);
  await waitFor(() => isMaximized(third.id), 5000, 'the restored window to be maximized');
  await run('wmctrl', ['-i', '-r', third.id, '-b', 'remove,maximized_vert,maximized_horz']);
  await waitFor(async () => JSON.stringify(await frameGeometry(third.id)) ===
    JSON.stringify({ x: 200, y: 150, width: 1200, height: 700 }), 5000, 'the normal place and size');
  await quit(sandbox, third.shell);
  assert.deepEqual(savedMain(sandbox), { width: 1200, height: 700, x: 200, y: 150, prev_x: corner.x, prev_y: corner.y,
    maximized: false, visible: true, decorated: true, fullscreen: false });
});

test('under a window manager a quit while minimized keeps the last normal place and size', async (t) => {
  await windowManager(t);
  const sandbox = sandboxFor(t);
  const first = await openShell(sandbox);
  await placeFrame(first.id, 300, 120, 1100, 650);
  await run('xdotool', ['windowminimize', first.id]);
  await waitFor(() => isHidden(first.id), 5000, 'the window to be minimized');
  await caughtUp(first.id);
  await quit(sandbox, first.shell);
  const saved = savedMain(sandbox);
  assert.deepEqual({ ...saved, prev_x: 0, prev_y: 0 }, { width: 1100, height: 650, x: 300, y: 120, prev_x: 0, prev_y: 0,
    maximized: false, visible: true, decorated: true, fullscreen: false });

  const second = await openShell(sandbox);
  assert.equal(await isHidden(second.id), false, 'not minimized at the next start');
  assert.deepEqual(await frameGeometry(second.id), { x: 300, y: 120, width: 1100, height: 650 });
  await caughtUp(second.id); // the late configure events of the restore
  await quit(sandbox, second.shell);
  assert.deepEqual(savedMain(sandbox), saved, 'an untouched window writes the same record back');
});
