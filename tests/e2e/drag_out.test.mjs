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

import { screenshot, waitForViewable, windowInfo } from './lib/desktop.mjs';
import { buildDir, getJson, killSandbox, makeSandbox, sleep, standin, startShell, tool, waitFor } from './lib/shell.mjs';
import { collectLines, postText } from './lib/standin.mjs';

const dropTarget = join(buildDir, 'tests', 'drop_target');

let sandbox;
let shell;
let port;
let work;
let main;

before(async () => {
  sandbox = makeSandbox();
  work = join(sandbox.root, 'work');
  mkdirSync(work);
  shell = startShell(sandbox, ['--folder', sandbox.harness], { cwd: work });
  ({ port } = await standin(sandbox));
  main = await windowInfo(await waitForViewable('Velloran', { pid: shell.pid }));
  await waitFor(async () => (await getJson(port, '/control/loaded')).length, 10000, 'the page load report');
});

after(async () => {
  await tool('xdotool', 'mouseup', '1').catch(() => {});
  await killSandbox(sandbox);
  sandbox.cleanup();
});

const results = async () => (await getJson(port, '/control/events')).filter((e) => e.name === 'vlr-native-drag-result');

// A drop target window at x, y; its output lines are collected.
async function startTarget(t, title, x, y, mode) {
  const child = spawn(dropTarget, [title, String(x), String(y), ...(mode ? [mode] : [])],
    { env: sandbox.env, stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => child.kill());
  const lines = collectLines(child.stdout);
  await waitFor(() => lines.includes('ready'), 10000, `the drop target ${title}`);
  await waitForViewable(title);
  return lines;
}

// Holds the button over the main window, asks for the drag, moves in steps to
// the place and lets go there; the one result event the page then got.
async function dragTo(paths, { x, y }, whileHeld) {
  const before = (await results()).length;
  await tool('xdotool', 'mousemove', String(main.x + 200), String(main.y + 300), 'sleep', '0.1', 'mousedown', '1');
  await sleep(100);
  await postText(port, '/control/send', JSON.stringify({ type: 'drag-files', paths }));
  await sleep(400); // the drag takes the pointer
  const from = { x: main.x + 200, y: main.y + 300 };
  for (let i = 1; i <= 10; i += 1) {
    const px = Math.round(from.x + ((x - from.x) * i) / 10);
    const py = Math.round(from.y + ((y - from.y) * i) / 10);
    await tool('xdotool', 'mousemove', String(px), String(py));
    await sleep(30);
  }
  await sleep(200);
  if (whileHeld) await whileHeld();
  await tool('xdotool', 'mouseup', '1');
  const event = await waitFor(async () => (await results())[before], 10000, 'the drag result');
  await sleep(200);
  assert.equal((await results()).length, before + 1, 'exactly one result');
  return event.detail;
}

test('a drag released over a drop target gives it the file URIs and the page {"dropped":true}', async (t) => {
  const a = join(work, 'first file.txt');
  const b = join(work, 'ß#%.txt');
  writeFileSync(a, 'a');
  writeFileSync(b, 'b');
  symlinkSync(b, join(work, 'link.txt'));
  const lines = await startTarget(t, 'drop here', 1500, 700);
  let shot;
  const detail = await dragTo(['first file.txt', join(work, 'link.txt'), 7], { x: 1600, y: 780 },
    async () => { shot = await screenshot('root'); });
  assert.deepEqual(detail, { dropped: true });
  await waitFor(() => lines.includes('dropped'), 5000, 'the drop at the target');
  const uris = lines.slice(lines.indexOf('ready') + 1, lines.indexOf('dropped'));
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
  const lines = await startTarget(t, 'moves only', 1500, 300, 'move-only');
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
  await sleep(300);
  assert.equal((await results()).length, before + 1);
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
