// One instance per edition and user session, with two real shell processes: a
// later launch hands over and ends, a later --quit ends the running one, a
// claim left by a killed shell is taken over, and the second edition runs beside
// the first.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, realpathSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import {
  exitOf, getJson, isViewable, killSandbox, makeSandbox, sandboxProcesses, secondEditionBinary, shellBinary, sleep,
  standin, startShell, tool, waitFor, windowsNamed, wmClose, sandboxFor, alive,
} from './lib/shell.mjs';
import { readControlFile } from './lib/standin.mjs';
import { chooseTrayEntry, focus, launch, pressKeys, typeText, waitForViewable } from './lib/desktop.mjs';

const pickerTitle = 'Choose your harness folder (where Claude Code should start)';

const serviceLog = (sandbox, id) => readFileSync(join(sandbox.dataDir(id), 'logs', 'service.log'), 'utf8');
const starts = (log) => log.match(/^stand-in: started pid=/gm)?.length ?? 0;

async function viewableWindows(name) {
  const ids = [];
  for (const id of await windowsNamed(name)) if (await isViewable(id).catch(() => false)) ids.push(id);
  return ids;
}

// The main window (the tray icon's window carries the same name, but is small).
const mainWindow = () => waitFor(async () => {
  for (const id of await viewableWindows('Velloran')) {
    const width = Number((await tool('xwininfo', '-id', id)).match(/Width: (\d+)/)[1]);
    if (width > 500) return id;
  }
  return undefined;
}, 20000, 'the main window');

// A later launch that must hand over: it ends with 0 within the time-out.
async function handOver(sandbox, args, binary = shellBinary) {
  const later = startShell(sandbox, args, { binary });
  assert.deepEqual(await exitOf(later, 15000), { code: 0, signal: null }, `launch ${args.join(' ')}`);
  assert.equal(later.stderrText, '');
  return later;
}

test('a later launch hands over and ends with 0; a later --quit ends the running shell with 0', async (t) => {
  const sandbox = sandboxFor(t);
  const first = startShell(sandbox, ['--folder', sandbox.harness]);
  const service = await standin(sandbox);
  const main = await mainWindow();
  const windows = (await viewableWindows('Velloran')).sort();

  // None of these is a quit request (letter case and dashes count, and a later
  // launch never picks another harness folder): each brings the hidden window back.
  for (const args of [[], ['--Quit'], ['quit', '-quit'], ['--folder', sandbox.root]]) {
    await tool(wmClose, main);
    await waitFor(async () => !(await isViewable(main)), 5000, 'the main window hidden');
    await handOver(sandbox, args);
    await waitFor(() => isViewable(main), 3000, `the main window shown again after a launch with [${args}]`);
    assert.equal(first.exitCode, null, `the first shell runs on after a launch with [${args}]`);
  }
  // No second service was started, the first one was told nothing, and no window was added.
  assert.equal(JSON.parse(readFileSync(sandbox.controlFile, 'utf8')).pid, service.pid);
  assert.equal(starts(serviceLog(sandbox)), 1);
  assert.deepEqual(await getJson(service.port, '/control/received'), []);
  assert.deepEqual((await viewableWindows('Velloran')).sort(), windows);
  assert.equal(readFileSync(join(sandbox.configDir(), 'harness-folder.json'), 'utf8'), `"${sandbox.harness}"`);

  await handOver(sandbox, ['--quit']);
  assert.deepEqual(await exitOf(first, 10000), { code: 0, signal: null });
  assert.match(serviceLog(sandbox), /^stand-in: received quit$/m);
  assert.ok(!alive(service.pid));
  await waitFor(() => sandboxProcesses(sandbox).length === 0, 3000, 'no sandbox process left');
});

test('a claim left by a killed shell is taken over by a new launch, which starts in full', async (t) => {
  const sandbox = sandboxFor(t);
  const first = startShell(sandbox, ['--folder', sandbox.harness]);
  const old = await standin(sandbox);
  first.kill('SIGKILL');
  assert.deepEqual(await exitOf(first, 5000), { code: null, signal: 'SIGKILL' });
  await waitFor(() => sandboxProcesses(sandbox).length === 0, 3000, 'the killed shell\'s processes gone');
  // The dead owner's socket is still there: the claim was never given up.
  assert.ok(existsSync(join(sandbox.runtime, 'velloran.workspace', 'instance.sock')));

  rmSync(sandbox.controlFile);
  const started = Date.now();
  const second = startShell(sandbox, ['--folder', sandbox.harness]);
  const fresh = await standin(sandbox);
  t.diagnostic(`the new launch's service was up ${Date.now() - started} ms after the launch`);
  assert.notEqual(fresh.pid, old.pid);
  assert.equal((await getJson(fresh.port, '/control/info')).env.VELLORAN_PARENT_PID, String(second.pid));
  assert.equal(second.exitCode, null);

  // It holds the claim now: later launches reach it.
  await handOver(sandbox, ['--quit']);
  assert.deepEqual(await exitOf(second, 10000), { code: 0, signal: null });
  assert.equal(starts(serviceLog(sandbox)), 2);
});

test('the second edition starts beside the first as a full instance', async (t) => {
  assert.ok(existsSync(secondEditionBinary), `no second edition binary at ${secondEditionBinary} (VELLORAN_SECOND_BINARY)`);
  const sandbox = sandboxFor(t);
  const first = startShell(sandbox, ['--folder', sandbox.harness]);
  const one = await standin(sandbox);

  const secondControl = join(sandbox.root, 'standin-second.json');
  const secondHarness = join(sandbox.root, 'harness-second');
  mkdirSync(secondHarness);
  const second = startShell(sandbox, ['--folder', secondHarness],
    { binary: secondEditionBinary, env: { VELLORAN_STANDIN_CONTROL_FILE: secondControl } });
  const { controlPort, pid } = await readControlFile(secondControl, 15000);
  assert.notEqual(pid, one.pid);
  const info = await getJson(controlPort, '/control/info');
  assert.equal(info.env.VELLORAN_PARENT_PID, String(second.pid));
  assert.equal(info.argv[info.argv.indexOf('--state') + 1], join(sandbox.dataDir('velloran.second'), 'state'));
  assert.equal(readFileSync(join(sandbox.configDir('velloran.second'), 'harness-folder.json'), 'utf8'),
    `"${secondHarness}"`);
  assert.match(serviceLog(sandbox, 'velloran.second'), new RegExp(`^stand-in: started pid=${pid} `, 'm'));
  assert.ok(existsSync(join(sandbox.runtime, 'velloran.second')));
  // The first edition's service and folders are untouched.
  assert.equal(starts(serviceLog(sandbox)), 1);
  assert.equal(readFileSync(join(sandbox.configDir(), 'harness-folder.json'), 'utf8'), `"${sandbox.harness}"`);
  assert.equal(first.exitCode, null);
  assert.equal(second.exitCode, null);

  // Each edition's --quit reaches its own instance only.
  await handOver(sandbox, ['--quit'], secondEditionBinary);
  assert.deepEqual(await exitOf(second, 10000), { code: 0, signal: null });
  // Only time shows that the first runs on: an end it was sent answers nothing.
  await sleep(200);
  assert.equal(first.exitCode, null);
  assert.ok(alive(one.pid));
  await handOver(sandbox, ['--quit']);
  assert.deepEqual(await exitOf(first, 10000), { code: 0, signal: null });
  await waitFor(() => sandboxProcesses(sandbox).length === 0, 3000, 'no sandbox process left');
});

test('later launches while the running shell is in its folder picker wait for it; none starts a service', async (t) => {
  const sandbox = sandboxFor(t);
  const first = await launch(sandbox);
  const service = await standin(sandbox);
  const main = await mainWindow();
  await tool(wmClose, main);
  await waitFor(async () => !(await isViewable(main)), 5000, 'the main window hidden');
  await chooseTrayEntry(first.trayFile, 1);
  const picker = await waitForViewable(pickerTitle, { pid: first.pid, timeoutMs: 10000 });

  // The event loop is held by the picker: the launches are taken and wait.
  const plain = startShell(sandbox, []);
  await sleep(500); // the second launch comes while the first one waits
  const withFolder = startShell(sandbox, ['--folder', sandbox.root]);
  // A launch not taken gives up after a second without a receipt; one let go
  // at once ends at once. Only time shows that they wait: the loop is held.
  await sleep(2500);
  assert.equal(plain.exitCode, null, 'the plain launch waits for the running shell');
  assert.equal(withFolder.exitCode, null, 'the launch with --folder waits for the running shell');
  assert.equal(starts(serviceLog(sandbox)), 1, 'no second service');

  await focus(picker);
  await pressKeys('Escape');
  for (const later of [plain, withFolder]) {
    assert.deepEqual(await exitOf(later, 10000), { code: 0, signal: null });
    assert.equal(later.stderrText, '');
  }
  await waitFor(() => isViewable(main), 3000, 'the main window brought back by the launches');
  assert.equal(starts(serviceLog(sandbox)), 1);
  assert.equal(JSON.parse(readFileSync(sandbox.controlFile, 'utf8')).pid, service.pid);
  assert.equal(first.exitCode, null);

  await handOver(sandbox, ['--quit']);
  assert.deepEqual(await exitOf(first, 10000), { code: 0, signal: null });
  await waitFor(() => sandboxProcesses(sandbox).length === 0, 3000, 'no sandbox process left');
});

test('a later --quit without a display reaches the running shell', async (t) => {
  const sandbox = sandboxFor(t);
  const first = startShell(sandbox, ['--folder', sandbox.harness]);
  const service = await standin(sandbox);
  await mainWindow();
  // No display at all: the hand-over needs none.
  const quit = startShell(sandbox, ['--quit'], { env: { DISPLAY: '', WAYLAND_DISPLAY: '' } });
  assert.deepEqual(await exitOf(quit, 15000), { code: 0, signal: null });
  assert.equal(quit.stderrText, '');
  assert.deepEqual(await exitOf(first, 10000), { code: 0, signal: null });
  assert.match(serviceLog(sandbox), /^stand-in: received quit$/m);
  assert.ok(!alive(service.pid));
});

test('later launches while the first start is in its folder picker wait; one service starts, for the folder chosen', async (t) => {
  const sandbox = sandboxFor(t);
  const first = await launch(sandbox, { args: [] });  // no saved folder: the start-up picker
  const picker = await waitForViewable(pickerTitle, { pid: first.pid, timeoutMs: 15000 });
  const plain = startShell(sandbox, []);
  await sleep(500); // the second launch comes while the first one waits
  const withFolder = startShell(sandbox, ['--folder', sandbox.root]);
  // A launch not taken gives up after a second without a receipt; one let go
  // at once ends at once. Only time shows that they wait: the loop is held.
  await sleep(2500);
  assert.equal(plain.exitCode, null, 'the plain launch waits for the running shell');
  assert.equal(withFolder.exitCode, null, 'the launch with --folder waits for the running shell');
  assert.ok(!existsSync(join(sandbox.dataDir(), 'logs', 'service.log')), 'no service yet');

  await focus(picker);
  await pressKeys('alt+Home');
  await pressKeys('ctrl+l');
  await typeText(`${sandbox.harness}/`);
  await pressKeys('Return');
  const service = await standin(sandbox);
  for (const later of [plain, withFolder]) {
    assert.deepEqual(await exitOf(later, 10000), { code: 0, signal: null });
    assert.equal(later.stderrText, '');
  }
  const info = await getJson(service.port, '/control/info');
  assert.equal(info.argv[info.argv.indexOf('--repo') + 1], realpathSync(sandbox.harness));
  assert.equal(starts(serviceLog(sandbox)), 1);

  await handOver(sandbox, ['--quit']);
  assert.deepEqual(await exitOf(first, 10000), { code: 0, signal: null });
  await waitFor(() => sandboxProcesses(sandbox).length === 0, 3000, 'no sandbox process left');
});
