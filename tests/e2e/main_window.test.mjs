// The main window of the real shell: opened by "ready" on the service's page
// (checked from a screenshot's pixels too), retitled by "title", hidden by a
// close request and shown again from the tray, the tray's quit, and the box
// for a "ready" that cannot open a window.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import {
  alive, caughtUp, chooseTrayEntry, clickAt, colourCounts, dismissBox, focus, isViewable, launch, nothingLeft, openMenus,
  openShell, pageCaughtUp, pressKeys, screenshot, trayIcon, viewableTopLevels, waitForViewable, windowInfo, windowName,
  windowsNamed,
} from './lib/desktop.mjs';
import {
  exitOf, getJson, killSandbox, makeSandbox, secondEditionBinary, sleep, standin, waitFor, wmClose, sandboxFor,
} from './lib/shell.mjs';
import { postText, standinScript } from './lib/standin.mjs';

const run = promisify(execFile);

// The shell up with its window showing the page: {shell, port, pid, id, loaded}.

const serviceLog = (sandbox) => readFileSync(join(sandbox.dataDir(), 'logs', 'service.log'), 'utf8');

// The stand-in page's own colours, so the pixel check follows the page.
const pageSource = readFileSync(standinScript, 'utf8');
const pageBackground = /html,body\{[^}]*background:(#[0-9a-f]{6})/.exec(pageSource)[1];
const pageText = /html,body\{[^}]*[;{]color:(#[0-9a-f]{6})/.exec(pageSource)[1];
const editionBackground = '#0d1624'; // the window's and web view's own, under the page

test('"ready" opens a viewable window titled "Velloran" that shows the page', async (t) => {
  const sandbox = sandboxFor(t);
  const { port, id, loaded } = await openShell(sandbox);

  assert.equal(await windowName(id), 'Velloran');
  assert.deepEqual(loaded, { ...loaded, edition: '', title: 'Velloran workspace', href: `http://127.0.0.1:${port}/` });
  assert.equal((await getJson(port, '/control/loaded')).length, 1, 'the page loaded once');

  // Centred on the screen, at least the minimum size.
  const screen = await windowInfo('root');
  const win = await windowInfo(id);
  assert.ok(win.width >= 900 && win.height >= 560, `size ${win.width}x${win.height}`);
  assert.ok(Math.abs(2 * win.x + win.width - screen.width) <= 2, `x ${win.x} for width ${win.width}`);
  assert.ok(Math.abs(2 * win.y + win.height - screen.height) <= 2, `y ${win.y} for height ${win.height}`);

  // The pixels: the page's background fills the window (not the window's own
  // colour), and the heading's text is drawn in the top left corner.
  assert.notEqual(pageBackground, editionBackground);
  const shot = await waitFor(async () => {
    const s = await screenshot(id);
    return colourCounts(s).keys().next().value === pageBackground ? s : undefined;
  }, 10000, `the page background ${pageBackground} to fill the window`, 100);
  assert.equal(shot.width, win.width);
  assert.equal(shot.height, win.height);
  const counts = colourCounts(shot);
  const total = shot.width * shot.height;
  assert.ok(counts.get(pageBackground) / total > 0.97, `background share ${counts.get(pageBackground) / total}`);
  assert.ok((counts.get(pageText) ?? 0) > 300, `${counts.get(pageText) ?? 0} pixels of the text colour ${pageText}`);
  assert.equal(counts.get(editionBackground), undefined, 'no pixel of the window background shows');
  const drawn = { left: Infinity, top: Infinity, right: -1, bottom: -1 };
  const bg = parseInt(pageBackground.slice(1), 16);
  for (let y = 0; y < shot.height; ++y) {
    for (let x = 0; x < shot.width; ++x) {
      const i = (y * shot.width + x) * 3;
      if (((shot.rgb[i] << 16) | (shot.rgb[i + 1] << 8) | shot.rgb[i + 2]) === bg) continue;
      drawn.left = Math.min(drawn.left, x);
      drawn.right = Math.max(drawn.right, x);
      drawn.top = Math.min(drawn.top, y);
      drawn.bottom = Math.max(drawn.bottom, y);
    }
  }
  // h1 with 32 px padding, a 32 px font: one line of text some 300 px wide.
  assert.ok(drawn.left >= 28 && drawn.top >= 28, `text starts at ${drawn.left},${drawn.top}`);
  assert.ok(drawn.right < 600 && drawn.bottom < 120, `text ends at ${drawn.right},${drawn.bottom}`);
  assert.ok(drawn.right - drawn.left > 150, `text ${drawn.right - drawn.left} px wide`);
});

test('the second edition\'s page has the edition "second"', {
  skip: !existsSync(secondEditionBinary) && `no second-edition binary at ${secondEditionBinary}`,
}, async (t) => {
  const sandbox = sandboxFor(t);
  const { port, loaded } = await openShell(sandbox, { binary: secondEditionBinary });
  assert.deepEqual(loaded, { ...loaded, edition: 'second', href: `http://127.0.0.1:${port}/` });
});

test('"title" changes the window name', async (t) => {
  const sandbox = sandboxFor(t);
  const { port, id } = await openShell(sandbox);
  await postText(port, '/control/send', '{"type":"title","title":"Hello"}');
  await waitFor(async () => (await windowName(id)) === 'Hello', 5000, 'the name "Hello"');
  await postText(port, '/control/send', '{"type":"title","title":"Zweite Überschrift"}');
  await waitFor(async () => (await windowName(id)) === 'Zweite Überschrift', 5000, 'the second name');
});

test('a "title" of 17 MB sets the title cut on a character boundary; the shell runs on', async (t) => {
  const sandbox = sandboxFor(t);
  const { shell, port, id } = await openShell(sandbox);
  // "é" is two bytes: the cut at 4096 bytes falls between characters only.
  const huge = `x${'é'.repeat(17 << 19)}`;
  await postText(port, '/control/send', JSON.stringify({ type: 'title', title: huge }));
  const name = await waitFor(async () => {
    const n = await windowName(id);
    return n.startsWith('xé') ? n : undefined;
  }, 10000, 'the long title');
  assert.equal(Buffer.byteLength(name), 4095);
  assert.equal(name, `x${'é'.repeat(2047)}`);
  await postText(port, '/control/send', '{"type":"title","title":"after"}');
  await waitFor(async () => (await windowName(id)) === 'after', 5000, 'the next title');
  assert.equal(shell.exitCode, null);
});

test('a flood of "title" lines while the folder picker holds the loop waits in the pipe, not in the shell', async (t) => {
  const sandbox = sandboxFor(t);
  const { shell, port, id } = await openShell(sandbox);
  await chooseTrayEntry(shell.trayFile, 1);
  const picker = await waitForViewable('Choose your harness folder (where Claude Code should start)',
    { pid: shell.pid, timeoutMs: 10000 });
  // The shell's pipe from the service holds up to the system's largest pipe:
  // the flood is three times that, so most of it cannot be on its way yet.
  const pipeMax = Number(readFileSync('/proc/sys/fs/pipe-max-size', 'utf8'));
  const lines = Math.ceil((3 * pipeMax) / 30);
  const flood = Array.from({ length: lines }, (_, i) => `{"type":"title","title":"t${i}"}\n`).join('');
  await postText(port, '/control/write', `${flood}{"type":"title","title":"done"}\n`);
  // What the shell does not take shows only in time: the loop is held, so no request can be answered.
  await sleep(1000);
  // Most of it is still the service's to write: the shell took what its
  // hand-over holds and left the rest in the pipe.
  const pending = (await getJson(port, '/control/info')).stdoutPending;
  assert.ok(pending > flood.length / 2, `${pending} of ${flood.length} bytes not yet taken by the shell`);
  await focus(picker);
  await pressKeys('Escape');
  await waitFor(async () => (await windowName(id)) === 'done', 10000, 'the last title');
  assert.equal((await getJson(port, '/control/info')).stdoutPending, 0);
  assert.equal(shell.exitCode, null);
});

test('closing hides the window, the tray\'s left click shows it, its quit stops the service', async (t) => {
  const sandbox = sandboxFor(t);
  const { shell, port, pid, id } = await openShell(sandbox);
  const before = await windowInfo(id);

  await run(wmClose, [id]);
  await waitFor(async () => !(await isViewable(id)), 5000, 'the window to be unmapped');
  // The close is handled on the event loop, which then answers a later request.
  const events = await pageCaughtUp(port);
  assert.equal(shell.exitCode, null, 'the shell keeps running');
  assert.deepEqual(await getJson(port, '/control/received'), [], 'the service is told nothing');
  assert.deepEqual(events, [], 'the page gets no event');

  // A left click shows the same window where it was, and opens no menu.
  await clickAt(await trayIcon(shell.trayFile), 1);
  await waitFor(() => isViewable(id), 5000, 'the window to be mapped again');
  assert.deepEqual(await windowInfo(id), before);
  assert.deepEqual(await windowsNamed('Velloran', shell.pid), [id]);
  await caughtUp(id); // a menu the click opened would be mapped by now
  assert.deepEqual(await openMenus(), []);

  // Quit while hidden: entry 3 of the menu (the separator is skipped).
  await run(wmClose, [id]);
  await waitFor(async () => !(await isViewable(id)), 5000, 'the window to be unmapped');
  await chooseTrayEntry(shell.trayFile, 2);
  assert.deepEqual(await exitOf(shell, 15000), { code: 0, signal: null });
  assert.equal(alive(pid), false, 'the service has ended');
  assert.match(serviceLog(sandbox), /^stand-in: received quit\nstand-in: exiting code=0 \(quit\)$/m);
  await nothingLeft(sandbox);
});

test('a "ready" that cannot open the window gives "Velloran could not open" and exit code 1', async (t) => {
  // An empty "main": the parser's "relative URL without a base"; a second
  // "ready": the label "main" is taken.
  const cases = [
    ['empty main', { VELLORAN_STANDIN_MAIN: '' }, async () => {}],
    ['second ready', {}, async (port) => {
      await waitForViewable('Velloran');
      await postText(port, '/control/send', `{"type":"ready","main":"http://127.0.0.1:${port}/"}`);
    }],
  ];
  for (const [name, env, provoke] of cases) {
    const sandbox = sandboxFor(t);
    const shell = await launch(sandbox, { env });
    const { port, pid } = await standin(sandbox);
    await provoke(port);
    await waitForViewable('Velloran could not open', { pid: shell.pid });
    if (name === 'empty main') {
      assert.ok(![...(await viewableTopLevels()).values()].includes('Velloran'), 'no main window is shown');
      assert.deepEqual(await getJson(port, '/control/loaded'), []);
    }
    await dismissBox('Velloran could not open', { pid: shell.pid });
    assert.deepEqual(await exitOf(shell, 15000), { code: 1, signal: null }, name);
    assert.equal(alive(pid), false, `${name}: the service has ended`);
    await nothingLeft(sandbox);
  }
});

test('tray "Quit" chosen while "Velloran could not open" is shown waits for the box; the exit code stays 1', async (t) => {
  const sandbox = sandboxFor(t);
  const shell = await launch(sandbox, { env: { VELLORAN_STANDIN_MAIN: '' } });
  const { pid } = await standin(sandbox);
  await waitForViewable('Velloran could not open', { pid: shell.pid });
  await chooseTrayEntry(shell.trayFile, 2);
  await waitFor(async () => (await openMenus()).length === 0, 5000, 'the tray menu to close');
  // Only time shows it: the box holds the loop, so nothing can be asked of it.
  await sleep(300);
  assert.equal(shell.exitCode, null, 'the quit waits until the box is closed');
  await dismissBox('Velloran could not open', { pid: shell.pid });
  assert.deepEqual(await exitOf(shell, 15000), { code: 1, signal: null });
  assert.equal(alive(pid), false, 'the service has ended');
  await nothingLeft(sandbox);
});
