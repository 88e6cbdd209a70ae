// The remembered window state: a window moved and resized is written to
// .window-state.json at the exit (fourteen lines, physical pixels: the outer
// position and the inner size) and put back there at the next start; a file
// that is not of that form is ignored and replaced.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { launch, nothingLeft, waitForViewable, windowInfo } from './lib/desktop.mjs';
import { exitOf, getJson, killSandbox, makeSandbox, sleep, standin, startShell, waitFor, sandboxFor } from './lib/shell.mjs';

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

async function openWindow(sandbox) {
  const shell = await launch(sandbox);
  const { port } = await standin(sandbox);
  const id = await waitForViewable('Velloran', { pid: shell.pid });
  await waitFor(async () => (await getJson(port, '/control/loaded')).length, 10000, 'the page load report');
  return { shell, id };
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
  const first = await openWindow(sandbox);
  const start = await geometry(first.id);

  const moved = { x: 200, y: 150, width: 1200, height: 700 };
  await run('xdotool', ['windowmove', first.id, String(moved.x), String(moved.y)]);
  await run('xdotool', ['windowsize', first.id, String(moved.width), String(moved.height)]);
  await waitFor(async () => JSON.stringify(await geometry(first.id)) === JSON.stringify(moved), 5000, 'the new geometry');
  await sleep(300); // the shell hears of it through its configure events
  await quit(sandbox, first.shell);

  // Fourteen lines, no final line feed; the position before the move in prev_x/prev_y.
  const saved = readFileSync(stateFile(sandbox), 'utf8');
  assert.equal(saved.split('\n').length, 14);
  assert.equal(saved, fileText({ ...moved, prevX: start.x, prevY: start.y }));

  const second = await openWindow(sandbox);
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

  const { shell, id } = await openWindow(sandbox);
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
