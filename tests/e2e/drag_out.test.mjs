// "drag-files" end to end: the pointer is held down over the main window (as
// when the page asks for a drag), the shell starts an XDND drag of the files
// and the pointer is released over a small drop target, which receives the
// file URIs; the page learns how the drag ended.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import {
  caughtUp, isCaughtUpAnswer, pageCaughtUp, screenshot, viewableTopLevels, waitForViewable, windowInfo,
} from './lib/desktop.mjs';
import { buildDir, getJson, killSandbox, makeSandbox, standin, startShell, tool, waitFor } from './lib/shell.mjs';
import { collectLines, guarded, postText } from './lib/standin.mjs';

const dropTarget = join(buildDir, 'tests', 'drop_target');

let sandbox;
let shell;
let port;
let work;
let main;
let mainId;

before(async () => {
  sandbox = makeSandbox();
  work = join(sandbox.root, 'work');
  mkdirSync(work);
  shell = startShell(sandbox, ['--folder', sandbox.harness], { cwd: work });
  ({ port } = await standin(sandbox));
  mainId = await waitForViewable('Velloran', { pid: shell.pid });
  main = await windowInfo(mainId);
  await waitFor(async () => (await getJson(port, '/control/loaded')).length, 10000, 'the page load report');
});

after(async () => {
  await tool('xdotool', 'mouseup', '1').catch(() => {});
  await killSandbox(sandbox);
  sandbox.cleanup();
});

const isResult = (e) => e.name === 'vlr-native-drag-result' && !isCaughtUpAnswer(e);
const results = async () => (await getJson(port, '/control/events')).filter(isResult);

// A drop target window at x, y: its output lines and its place.
async function startTarget(t, title, x, y, mode) {
  const child = guarded(spawn(dropTarget, [title, String(x), String(y), ...(mode ? [mode] : [])],
    { env: sandbox.env, stdio: ['ignore', 'pipe', 'inherit'] }));
  t.after(() => child.kill());
  const lines = collectLines(child.stdout);
  await waitFor(() => lines.includes('ready'), 10000, `the drop target ${title}`);
  const place = await windowInfo(await waitForViewable(title));
  return { lines, x: place.x, y: place.y };
}

// The drag's image, a 32 x 32 window with its top left corner at the pointer,
// at x, y: the drag has begun, and the shell has followed the pointer there.
const dragImageAt = (x, y) => waitFor(async () => {
  for (const id of (await viewableTopLevels()).keys()) {
    const place = await windowInfo(id);
    if (place.width === 32 && place.height === 32 && place.x === x && place.y === y) return id;
  }
  return undefined;
}, 10000, `the drag image at ${x},${y}`, 20);

// Holds the button over the main window, asks for the drag, moves in steps to
// the place and lets go there once the shell has followed the pointer (and a
// target that takes the drop has answered there); the one result event the
// page then got.
async function dragTo(paths, { x, y }, { target, whileHeld } = {}) {
  const before = (await results()).length;
  const from = { x: main.x + 200, y: main.y + 300 };
  await tool('xdotool', 'mousemove', String(from.x), String(from.y), 'mousedown', '1');
  await caughtUp(mainId); // the shell has the press that the drag starts from
  await postText(port, '/control/send', JSON.stringify({ type: 'drag-files', paths }));
  await dragImageAt(from.x, from.y);
  for (let i = 1; i <= 10; i += 1) {
    const px = Math.round(from.x + ((x - from.x) * i) / 10);
    const py = Math.round(from.y + ((y - from.y) * i) / 10);
    await tool('xdotool', 'mousemove', String(px), String(py));
  }
  await dragImageAt(x, y);
  if (target) await waitFor(() => target.lines.includes(`over ${x - target.x} ${y - target.y}`), 10000, 'the target\'s answer');
  if (whileHeld) await whileHeld();
  await tool('xdotool', 'mouseup', '1');
  const event = await waitFor(async () => (await results())[before], 10000, 'the drag result');
  // The drag ends on the event loop: a second result would come before the answer to a later request.
  assert.equal((await pageCaughtUp(port)).filter(isResult).length, before + 1, 'exactly one result');
  return event.detail;
}

test('a drag released over a drop target gives it the file URIs and the page {"dropped":true}', async (t) => {
  const a = join(work, 'first file.txt');
  const b = join(work, 'ß#%.txt');
  writeFileSync(a, 'a');
  writeFileSync(b, 'b');
  symlinkSync(b, join(work, 'link.txt'));
  const target = await startTarget(t, 'drop here', 1500, 700);
  const { lines } = target;
  let shot;
  const detail = await dragTo(['first file.txt', join(work, 'link.txt'), 7], { x: 1600, y: 780 },
    { target, whileHeld: async () => { shot = await screenshot('root'); } });
  assert.deepEqual(detail, { dropped: true });
  await waitFor(() => lines.includes('dropped'), 5000, 'the drop at the target');
  const uris = lines.slice(lines.indexOf('ready') + 1, lines.indexOf('dropped')).filter((l) => !l.startsWith('over '));
  // Relative paths against the shell's folder, links resolved.
  assert.deepEqual(uris.map((u) => fileURLToPath(u)), [a, b]);

  // The drag image: the navy square of 32 x 32 with its top left corner at the pointer.
  const pixel = (px, py) => {
    const at = (py * shot.width + px) * 3;
    return `#${[...shot.rgb.subarray(at, at + 3)].map((v) => v.toString(16).padStart(2, '0')).join('')}`;
  };
  const navy = '#0d1624';
  for (const [dx, dy] of [[2, 16], [16, 2], [29, 16], [16, 29], [6, 6]]) assert.equal(pixel(1600 + dx, 780 + dy), navy, `${dx},${dy}`);
  for (const [dx, dy] of [[-3, 16], [16, -3], [35, 16], [16, 35]]) assert.notEqual(pixel(1600 + dx, 780 + dy), navy, `${dx},${dy}`);
});

test('a drag released where nothing takes files, or over a target that only moves, is not dropped', async (t) => {
  const a = join(work, 'kept.txt');
  writeFileSync(a, 'k');
  // Left of the main window: the bare screen.
  assert.deepEqual(await dragTo([a], { x: Math.max(main.x - 20, 2), y: 500 }), { dropped: false });
  const { lines } = await startTarget(t, 'moves only', 1500, 300, 'move-only');
  assert.deepEqual(await dragTo([a], { x: 1600, y: 380 }), { dropped: false });
  assert.ok(!lines.includes('dropped'));
});

test('a missing path fails the whole drag with the system\'s error', async () => {
  const before = (await results()).length;
  const a = join(work, 'there.txt');
  writeFileSync(a, 't');
  await postText(port, '/control/send', JSON.stringify({ type: 'drag-files', paths: [a, join(work, 'not there.txt')] }));
  const event = await waitFor(async () => (await results())[before], 10000, 'the drag result');
  assert.deepEqual(event.detail, { dropped: false, error: 'No such file or directory (os error 2)' });
  // Requests the dispatcher skips get no event.
  for (const line of ['{"type":"drag-files","paths":[1,null]}', '{"type":"drag-files","paths":"x"}']) {
    await postText(port, '/control/send', line);
  }
  assert.equal((await pageCaughtUp(port)).filter(isResult).length, before + 1);
});

test('a drag released over the main window\'s own page goes to its drop target, and counts as dropped', async () => {
  const a = join(work, 'back home.txt');
  writeFileSync(a, 'h');
  const drops = async () => (await getJson(port, '/control/events'))
    .filter((e) => e.name === 'vlr-file-drop' && e.detail.phase === 'drop');
  const before = (await drops()).length;
  assert.deepEqual(await dragTo([a], { x: main.x + 600, y: main.y + 400 }), { dropped: true });
  const drop = await waitFor(async () => (await drops())[before], 5000, 'the drop on the page');
  assert.deepEqual(drop.detail.paths, [a]);
});

test('a "drag-files" after the button was released ends at once, and a later click drops nothing', async (t) => {
  const a = join(work, 'too late.txt');
  writeFileSync(a, 'l');
  const { lines } = await startTarget(t, 'click here', 1500, 300);
  await tool('xdotool', 'mousemove', String(main.x + 200), String(main.y + 300)); // no button held
  const before = (await results()).length;
  await postText(port, '/control/send', JSON.stringify({ type: 'drag-files', paths: [a] }));
  const event = await waitFor(async () => (await results())[before], 1000, 'the result within a second');
  assert.deepEqual(event.detail, { dropped: false });
  // Nothing holds the pointer: the click reaches the window under it as a
  // click, and no drop follows it there.
  const presses = lines.filter((l) => l === 'pressed').length;
  await tool('xdotool', 'mousemove', '1600', '380', 'click', '1');
  await waitFor(() => lines.filter((l) => l === 'pressed').length > presses, 5000, 'the click at the target');
  assert.ok(!lines.includes('dropped'));
  assert.equal((await results()).length, before + 1, 'exactly one result');
});
