// Runs the real velloran binary in a private sandbox: its own HOME and XDG
// folders, a recording xdg-open first on PATH, and the stand-in service.
import { execFile, spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { getJson, guarded, readControlFile, repoRoot, sleep, waitFor } from './standin.mjs';

const run = promisify(execFile);

export const buildDir = process.env.VELLORAN_BUILD_DIR ?? join(repoRoot, 'build');
export const shellBinary = join(buildDir, 'velloran');
export const secondEditionBinary = process.env.VELLORAN_SECOND_BINARY ?? join(buildDir, 'second-edition', 'velloran');
export const wmClose = join(buildDir, 'tests', 'wm_close');
export const wmPing = join(buildDir, 'tests', 'wm_ping');

export function makeSandbox(name = 'velloran-e2e-') {
  const root = mkdtempSync(join(tmpdir(), name));
  const dirs = {
    root,
    home: join(root, 'home'),
    config: join(root, 'config'),
    data: join(root, 'data'),
    runtime: join(root, 'runtime'),
    bin: join(root, 'bin'),
    harness: join(root, 'harness'),
  };
  for (const dir of Object.values(dirs)) mkdirSync(dir, { recursive: true, mode: 0o700 });
  chmodSync(dirs.runtime, 0o700);
  const opened = join(root, 'xdg-open.log');
  const opener = join(dirs.bin, 'xdg-open');
  writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$*" >> '${opened}'\nexit \${XDG_OPEN_EXIT:-0}\n`);
  chmodSync(opener, 0o755);
  const controlFile = join(root, 'standin.json');
  const env = {
    ...process.env,
    HOME: dirs.home,
    XDG_CONFIG_HOME: dirs.config,
    XDG_DATA_HOME: dirs.data,
    XDG_RUNTIME_DIR: dirs.runtime,
    PATH: `${dirs.bin}:${process.env.PATH}`,
    VELLORAN_STANDIN_CONTROL_FILE: controlFile,
    VELLORAN_E2E_SANDBOX: root,
    NO_AT_BRIDGE: '1',
    GDK_BACKEND: 'x11',
  };
  return {
    ...dirs,
    env,
    controlFile,
    configDir: (id = 'velloran.workspace') => join(dirs.config, id),
    dataDir: (id = 'velloran.workspace') => join(dirs.data, id),
    opened: () => (existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []),
    cleanup: () => rmSync(root, { recursive: true, force: true }),
  };
}

// Starts the shell; its exit is collected on `child.result`.
export function startShell(sandbox, args = [], { env = {}, binary = shellBinary, cwd } = {}) {
  const child = guarded(spawn(binary, args, {
    cwd,
    env: { ...sandbox.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  }));
  child.stdoutText = '';
  child.stderrText = '';
  child.stdout.on('data', (d) => (child.stdoutText += d));
  child.stderr.on('data', (d) => (child.stderrText += d));
  child.result = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return child;
}

export async function exitOf(child, timeoutMs = 20000) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`shell still running after ${timeoutMs} ms; stderr: ${child.stderrText}`)),
      timeoutMs);
  });
  try {
    return await Promise.race([child.result, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

// The stand-in's control port once it is up.
export async function standin(sandbox, timeoutMs = 15000) {
  const { controlPort, pid } = await readControlFile(sandbox.controlFile, timeoutMs);
  return { port: controlPort, pid };
}

export async function tool(program, ...args) {
  const { stdout } = await run(program, args, { env: process.env });
  return stdout.trim();
}

// Top-level windows whose name matches exactly.
export async function windowsNamed(name) {
  try {
    const out = await tool('xdotool', 'search', '--name', `^${name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);
    // xdotool matches without regard to case (the tray icon's window is "velloran").
    const ids = [];
    for (const id of out.split('\n').filter(Boolean)) {
      if ((await windowName(id).catch(() => '')) === name) ids.push(id);
    }
    return ids;
  } catch {
    return [];
  }
}

export async function isViewable(id) {
  const info = await tool('xwininfo', '-id', id);
  return /Map State: IsViewable/.test(info);
}

export async function windowName(id) {
  return tool('xdotool', 'getwindowname', id);
}

// The shell's main window: the viewable top-level window of the shell's pid named name.
export async function waitForWindow(name, timeoutMs = 20000) {
  return waitFor(async () => {
    for (const id of await windowsNamed(name)) {
      if (await isViewable(id)) return id;
    }
    return undefined;
  }, timeoutMs, `a viewable window named ${name}`, 100);
}

// The process exists and is not a zombie.
export function alive(pid) {
  try {
    return !/^\d+ \(.*\) Z /.test(readFileSync(`/proc/${pid}/stat`, 'latin1'));
  } catch {
    return false;
  }
}

// Every process that carries this sandbox's marker in its environment.
export function sandboxProcesses(sandbox) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const environ = readFileSync(`/proc/${entry}/environ`, 'latin1');
      if (environ.includes(`VELLORAN_E2E_SANDBOX=${sandbox.root}\0`)) {
        const stat = readFileSync(`/proc/${entry}/stat`, 'latin1');
        if (!/^\d+ \(.*\) Z /.test(stat)) found.push(Number(entry));
      }
    } catch {
      // gone, or not ours to read
    }
  }
  return found;
}

// Kills every process of the sandbox and waits until none is left; one
// started meanwhile (a helper the shell was just starting) is killed too.
export async function killSandbox(sandbox, timeoutMs = 5000) {
  await waitFor(() => {
    const left = sandboxProcesses(sandbox);
    for (const pid of left) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
    }
    return left.length === 0;
  }, timeoutMs, 'the sandbox\'s processes to end', 20);
}

// Every file under a folder, as paths relative to it.
export function filesUnder(root, prefix = '') {
  if (!existsSync(root)) return [];
  return readdirSync(root, { withFileTypes: true }).flatMap((entry) => (entry.isDirectory()
    ? filesUnder(join(root, entry.name), `${prefix}${entry.name}/`)
    : [`${prefix}${entry.name}`]));
}

// A sandbox for one test, whose processes are killed and folder removed after it.
export function sandboxFor(t) {
  const sandbox = makeSandbox();
  t.after(async () => {
    await killSandbox(sandbox);
    sandbox.cleanup();
  });
  return sandbox;
}

export { getJson, sleep, waitFor };
