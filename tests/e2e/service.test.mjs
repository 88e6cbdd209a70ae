// The local service as the real shell starts, watches and stops it: its command
// line, working folder and environment, its log, the quit paths, a service that
// ignores "quit" or ends before "ready", a busy web process at the exit, the end
// of the shell by SIGKILL, and the harness folder with its saved file.

import assert from 'node:assert/strict';
import {
  existsSync, mkdirSync, readdirSync, readFileSync, readlinkSync, realpathSync, rmSync, writeFileSync,
} from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import {
  exitOf, getJson, killSandbox, makeSandbox, sandboxProcesses, shellBinary, sleep, standin, startShell, tool,
  waitFor, waitForWindow, sandboxFor, alive,
} from './lib/shell.mjs';
import { nothingLeft } from './lib/desktop.mjs';
import { postText, repoRoot } from './lib/standin.mjs';

const serviceLog = (sandbox) => readFileSync(join(sandbox.dataDir(), 'logs', 'service.log'), 'utf8');
const harnessFile = (sandbox) => join(sandbox.configDir(), 'harness-folder.json');
const cmdline = (pid) => readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').slice(0, -1);

// The service the shell started, from its control file (a test that starts a
// second service removes the first one's file before).
async function freshStandin(sandbox, shell) {
  return standin(sandbox).catch((err) => {
    throw new Error(`${err.message}; shell stderr: ${shell.stderrText}`);
  });
}

// A process's main thread: its CPU time so far in clock ticks (of 10 ms)
// and how often it has waited.
function mainThread(pid) {
  const task = `/proc/${pid}/task/${pid}`;
  const [utime, stime] = readFileSync(`${task}/stat`, 'utf8').split(') ')[1].split(' ').slice(11, 13).map(Number);
  const waits = Number(/^voluntary_ctxt_switches:\s+(\d+)$/m.exec(readFileSync(`${task}/status`, 'utf8'))[1]);
  return { ticks: utime + stime, waits };
}

// The first of the processes whose main thread runs without a pause: in
// three samples 100 ms apart in a row it never waited and had more CPU time
// each time. A process starting up waits for its files and peers far more
// often than that, and an idle one gets no CPU time. No share of the CPU is
// asked for: on a busy machine a spinning thread may get little.
function spinning(pids, timeoutMs) {
  const samples = new Map();
  return waitFor(() => pids().find((pid) => {
    const last = [...(samples.get(pid) ?? []), mainThread(pid)].slice(-4);
    samples.set(pid, last);
    return last.length === 4 && last.slice(1).every((s, i) => s.waits === last[i].waits && s.ticks > last[i].ticks);
  }), timeoutMs, 'a web process to run without a pause', 100);
}

// A later launch with --quit: it ends with 0 at once, the running shell stops its
// service and ends with 0, and nothing of the sandbox is left running.
async function quitThrough(sandbox, shell) {
  const quit = startShell(sandbox, ['--quit']);
  assert.deepEqual(await exitOf(quit, 10000), { code: 0, signal: null });
  assert.deepEqual(await exitOf(shell, 10000), { code: 0, signal: null });
  await nothingLeft(sandbox, 3000);
}

test('the service gets the exact command line, working folder and environment; --quit stops it', async (t) => {
  const sandbox = sandboxFor(t);
  const mark = 'a b\t"c" \\ é';
  const shell = startShell(sandbox, ['--folder', sandbox.harness], { env: { VELLORAN_E2E_MARK: mark } });
  const { port, pid } = await freshStandin(sandbox, shell);

  const state = join(sandbox.dataDir(), 'state');
  assert.deepEqual(cmdline(pid), [
    'node', `${repoRoot}desktop/service/main.mjs`,
    '--brand', 'Velloran', '--repo', sandbox.harness, '--ui', `${repoRoot}dist`, '--state', state,
  ]);
  assert.ok(existsSync(state), 'the state folder is created');

  const info = await getJson(port, '/control/info');
  assert.equal(info.cwd, realpathSync(sandbox.harness));
  assert.equal(info.env.VELLORAN_PARENT_PID, String(shell.pid));
  assert.equal(info.env.VELLORAN_E2E_MARK, mark);
  // The whole environment is inherited, not just the marker.
  for (const [key, value] of Object.entries({ ...sandbox.env, VELLORAN_E2E_MARK: mark })) {
    assert.equal(info.env[key], value, `environment variable ${key}`);
  }

  // Pipes on 0 and 1, the log on 2, and no file of the shell's besides.
  const fds = Object.fromEntries(readdirSync(`/proc/${pid}/fd`).map((fd) => {
    try { return [fd, readlinkSync(`/proc/${pid}/fd/${fd}`)]; } catch { return [fd, '']; }
  }));
  assert.match(fds[0], /^pipe:/);
  assert.match(fds[1], /^pipe:/);
  assert.equal(fds[2], join(sandbox.dataDir(), 'logs', 'service.log'));
  for (const [fd, target] of Object.entries(fds)) {
    if (fd !== '2') assert.ok(!target.startsWith(sandbox.root), `descriptor ${fd} of the service: ${target}`);
  }

  await quitThrough(sandbox, shell);
  assert.ok(!alive(pid));
  const log = serviceLog(sandbox);
  assert.match(log, /^stand-in: received quit$/m);
  assert.match(log, /^stand-in: exiting code=0 \(quit\)$/m);
});

test('the harness folder comes from --folder, then from the saved file; service.log grows', async (t) => {
  const sandbox = sandboxFor(t);
  const first = startShell(sandbox, ['--folder', sandbox.harness]);
  const one = await freshStandin(sandbox, first);
  assert.equal(readFileSync(harnessFile(sandbox), 'utf8'), `"${sandbox.harness}"`);
  assert.equal(cmdline(one.pid)[5], sandbox.harness);
  await quitThrough(sandbox, first);
  const firstLog = serviceLog(sandbox);
  assert.match(firstLog, new RegExp(`^stand-in: started pid=${one.pid} `, 'm'));

  // Whitespace around the saved string is allowed and rewritten away; this
  // folder is not the one given before, so it can only come from the file.
  const saved = join(sandbox.root, 'saved harness');
  mkdirSync(saved);
  writeFileSync(harnessFile(sandbox), ` \t${JSON.stringify(saved)}\r\n`);
  rmSync(sandbox.controlFile, { force: true });
  const second = startShell(sandbox, []);
  const two = await freshStandin(sandbox, second);
  assert.notEqual(two.pid, one.pid);
  assert.equal(cmdline(two.pid)[5], saved);
  assert.equal((await getJson(two.port, '/control/info')).cwd, realpathSync(saved));
  assert.equal(readFileSync(harnessFile(sandbox), 'utf8'), `"${saved}"`);
  await quitThrough(sandbox, second);

  const log = serviceLog(sandbox);
  assert.ok(log.startsWith(firstLog), 'the first start\'s lines are kept');
  const added = log.slice(firstLog.length);
  assert.match(added, new RegExp(`^stand-in: started pid=${two.pid} `));
  assert.match(added, /^stand-in: received quit$/m);
});

test('the saved file holds the compact JSON string: the 20-byte example', async (t) => {
  const sandbox = sandboxFor(t);
  // A relative folder whose name holds backslashes, so its JSON form is
  // "D:\\projects\\site": 20 bytes, no line feed.
  const name = 'D:\\projects\\site';
  mkdirSync(join(sandbox.root, name));
  const shell = startShell(sandbox, ['--folder', name], { cwd: sandbox.root });
  const { port, pid } = await freshStandin(sandbox, shell);
  const bytes = readFileSync(harnessFile(sandbox));
  assert.equal(bytes.length, 20);
  assert.equal(bytes.toString('latin1'), '"D:\\\\projects\\\\site"');
  // Passed on as given, not made absolute.
  assert.equal(cmdline(pid)[5], name);
  assert.equal((await getJson(port, '/control/info')).cwd, join(realpathSync(sandbox.root), name));
  await quitThrough(sandbox, shell);
});

test('a first launch with --quit starts nothing and ends with 0', async (t) => {
  const sandbox = sandboxFor(t);
  const shell = startShell(sandbox, ['--folder', sandbox.harness, '--quit']);
  assert.deepEqual(await exitOf(shell, 10000), { code: 0, signal: null });
  assert.equal(shell.stderrText, '');
  assert.ok(!existsSync(sandbox.controlFile), 'no service was started');
  assert.ok(!existsSync(join(sandbox.dataDir(), 'logs', 'service.log')));
  assert.ok(!existsSync(join(sandbox.dataDir(), 'state')));
  // No harness folder is resolved or saved; the only file is the window-state
  // facility's save at the exit event, an empty map as no window ever existed.
  assert.deepEqual(readdirSync(sandbox.configDir()), ['.window-state.json']);
  assert.equal(readFileSync(join(sandbox.configDir(), '.window-state.json'), 'utf8'), '{}');
  assert.deepEqual(sandboxProcesses(sandbox), []);
});

test('a service that ignores "quit" is terminated after about eight seconds', async (t) => {
  const sandbox = sandboxFor(t);
  const shell = startShell(sandbox, ['--folder', sandbox.harness], { env: { VELLORAN_STANDIN_IGNORE_QUIT: '1' } });
  const { port, pid } = await freshStandin(sandbox, shell);
  await waitForWindow('Velloran');

  const asked = Date.now();
  const quit = startShell(sandbox, ['--quit']);
  assert.deepEqual(await exitOf(quit, 10000), { code: 0, signal: null });
  // The later launch does not wait for the stop.
  assert.ok(Date.now() - asked < 5000, `the --quit launch took ${Date.now() - asked} ms`);
  // Exactly the line "quit", then the end of the input.
  assert.deepEqual(await waitFor(async () => {
    const received = await getJson(port, '/control/received');
    return received.length > 0 && received;
  }, 5000, 'the quit line'), ['quit']);
  assert.equal(shell.exitCode, null);

  assert.deepEqual(await exitOf(shell, 15000), { code: 0, signal: null });
  const took = Date.now() - asked;
  t.diagnostic(`quit request to shell exit: ${took} ms`);
  assert.ok(took >= 7000 && took <= 12000, `the stop took ${took} ms`);
  assert.ok(!alive(pid), 'the service was terminated');
  assert.match(serviceLog(sandbox), /^stand-in: ignoring quit$/m);
  await nothingLeft(sandbox, 3000);
});

test('a service that ends before "ready" gives the box and exit code 1', async (t) => {
  const sandbox = sandboxFor(t);
  const shell = startShell(sandbox, ['--folder', sandbox.harness], { env: { VELLORAN_STANDIN_EXIT_AT_ONCE: '3' } });
  const box = await waitForWindow('Velloran service did not start');
  // The box holds the exit up until it is dismissed. Only time shows it: the
  // service is gone, and the shell has nothing to answer.
  await sleep(300);
  assert.equal(shell.exitCode, null);
  await tool('xdotool', 'windowfocus', '--sync', box);
  await tool('xdotool', 'key', '--window', box, 'Return');
  assert.deepEqual(await exitOf(shell, 10000), { code: 1, signal: null });
  assert.match(serviceLog(sandbox), /^stand-in: exiting at once code=3$/m);
  await nothingLeft(sandbox, 3000);
});

test('a page that keeps its web process busy does not keep it past a quick quit', async (t) => {
  // Busy from its first moment, the web process never hears that the shell has gone.
  const sandbox = sandboxFor(t);
  const busy = 'data:text/html,<p>busy</p><script>setTimeout(() => { for (;;) {} }, 50)</script>';
  const shell = startShell(sandbox, ['--folder', sandbox.harness], { env: { VELLORAN_STANDIN_MAIN: busy } });
  await waitForWindow('Velloran');
  const webProcesses = () => sandboxProcesses(sandbox).filter((p) => /WebKitWebProcess/.test(cmdline(p)[0] ?? ''));
  await waitFor(() => webProcesses().length, 10000, 'the web process');
  await spinning(webProcesses, 10000); // the page's loop has begun
  const second = startShell(sandbox, ['--quit']);
  assert.deepEqual(await exitOf(second, 10000), { code: 0, signal: null });
  assert.deepEqual(await exitOf(shell, 10000), { code: 0, signal: null });
  await nothingLeft(sandbox, 1000);
});

test('after a SIGKILL of the shell nothing of the service\'s tree is left', async (t) => {
  const sandbox = sandboxFor(t);
  const shell = startShell(sandbox, ['--folder', sandbox.harness]);
  const { port, pid } = await freshStandin(sandbox, shell);
  await waitFor(async () => (await getJson(port, '/control/loaded')).length > 0, 15000, 'the page loaded');
  const { pid: grandchild } = await postText(port, '/control/spawn-session-child');
  // Field 6 of /proc/<pid>/stat is the session id: the grandchild leads a session of its own.
  assert.equal(Number(readFileSync(`/proc/${grandchild}/stat`, 'utf8').split(') ')[1].split(' ')[3]), grandchild);
  const tree = sandboxProcesses(sandbox);
  for (const p of [shell.pid, pid, grandchild]) assert.ok(tree.includes(p), `process ${p} runs in the sandbox`);

  shell.kill('SIGKILL');
  assert.deepEqual(await exitOf(shell, 5000), { code: null, signal: 'SIGKILL' });
  const killed = Date.now();
  await nothingLeft(sandbox, 2000);
  t.diagnostic(`tree gone ${Date.now() - killed} ms after the SIGKILL`);
  assert.ok(!alive(pid) && !alive(grandchild));
});
