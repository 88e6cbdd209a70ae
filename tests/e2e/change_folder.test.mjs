// The tray's "Change harness folder…": cancelling the picker changes nothing;
// choosing a folder saves it and restarts the shell, without "--folder", on a
// new service in that folder, and the old shell ends with exit code 0.

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, realpathSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import {
  alive, chooseTrayEntry, focus, isViewable, launch, nothingLeft, pageCaughtUp, pressKeys, typeText, waitForViewable,
} from './lib/desktop.mjs';
import {
  exitOf, getJson, killSandbox, makeSandbox, sandboxProcesses, shellBinary, standin, startShell, waitFor,
} from './lib/shell.mjs';

const pickerTitle = 'Choose your harness folder (where Claude Code should start)';
const harnessFile = (sandbox) => join(sandbox.configDir(), 'harness-folder.json');
const cmdline = (pid) => readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').slice(0, -1);

// The shell processes of the sandbox other than `except` (its guard runs under another name).
const shellsOf = (sandbox, except) => sandboxProcesses(sandbox).filter((pid) => {
  try {
    return pid !== except && readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'velloran';
  } catch {
    return false;
  }
});

async function openPicker(shell) {
  await chooseTrayEntry(shell.trayFile, 1);
  const picker = await waitForViewable(pickerTitle, { pid: shell.pid, timeoutMs: 10000 });
  await focus(picker);
  return picker;
}

test('"Change harness folder…": cancel keeps all, a chosen folder restarts on a new service', async (t) => {
  const sandbox = makeSandbox();
  t.after(async () => {
    await killSandbox(sandbox);
    sandbox.cleanup();
  });
  const shell = await launch(sandbox);
  const first = await standin(sandbox);
  const window = await waitForViewable('Velloran', { pid: shell.pid });
  const savedBefore = readFileSync(harnessFile(sandbox), 'utf8');

  // Cancelled: no restart, same service, the file as it was.
  let picker = await openPicker(shell);
  await pressKeys('Escape');
  await waitFor(async () => !(await isViewable(picker)), 5000, 'the picker to close');
  // The tray's handler saves and restarts, if it does, before the loop takes the next task.
  await pageCaughtUp(first.port);
  assert.equal(shell.exitCode, null);
  assert.equal((await getJson(first.port, '/control/info')).pid, first.pid);
  assert.ok(await isViewable(window));
  assert.equal(readFileSync(harnessFile(sandbox), 'utf8'), savedBefore);

  // Chosen: typed into the location entry from the home folder, the trailing
  // "/" makes GTK take the folder itself.
  const other = join(sandbox.root, 'other harness');
  mkdirSync(other);
  picker = await openPicker(shell);
  await pressKeys('alt+Home');
  await pressKeys('ctrl+l');
  await typeText(`${other}/`);
  await pressKeys('Return');

  assert.deepEqual(await exitOf(shell, 15000), { code: 0, signal: null }, 'the old shell ends with exit code 0');
  await waitFor(() => !alive(first.pid), 5000, 'the old service to end');
  assert.equal(readFileSync(harnessFile(sandbox), 'utf8'), JSON.stringify(other), 'the choice is saved');

  // The new instance: the program itself, without "--folder", on a new service in the chosen folder.
  const next = await waitFor(async () => {
    const found = await standin(sandbox, 200).catch(() => undefined);
    return found && found.pid !== first.pid ? found : undefined;
  }, 15000, 'a new service');
  const info = await getJson(next.port, '/control/info');
  const chosen = realpathSync(other);
  assert.equal(info.argv[info.argv.indexOf('--repo') + 1], chosen);
  assert.equal(info.cwd, chosen);
  assert.notEqual(info.pid, first.pid);
  const [newShell] = shellsOf(sandbox, shell.pid);
  assert.ok(newShell, 'a new shell process runs');
  assert.deepEqual(cmdline(newShell), [realpathSync(shellBinary)]);
  await waitForViewable('Velloran', { pid: newShell });
  await waitFor(async () => (await getJson(next.port, '/control/loaded')).length, 10000, 'the new page load report');

  const quit = startShell(sandbox, ['--quit']);
  assert.deepEqual(await exitOf(quit, 15000), { code: 0, signal: null });
  await nothingLeft(sandbox, 10000);
});
