// The stand-in service on its own, started the way the shell starts it (pipes, arguments,
// working folder, VELLORAN_PARENT_PID), so the shell's end-to-end tests can rely on it.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, realpathSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import {
  collectLines, exitedWithin, getJson, guarded, httpRequest, postJson, postText, readControlFile,
  repoRoot, standinScript, waitFor,
} from './lib/standin.mjs';

function startStandin(t, env = {}) {
  const dir = realpathSync(mkdtempSync(join(tmpdir(), 'standin-')));
  const controlFile = join(dir, 'control.json');
  const args = [standinScript, '--brand', 'Velloran', '--repo', dir, '--ui', `${repoRoot}dist`,
    '--state', join(dir, 'state')];
  const child = guarded(spawn(process.execPath, args, {
    cwd: dir,
    stdio: ['pipe', 'pipe', 'pipe'],
    env: {
      ...process.env, VELLORAN_PARENT_PID: String(process.pid),
      VELLORAN_STANDIN_CONTROL_FILE: controlFile, STANDIN_TEST_MARK: 'a b\tc', ...env,
    },
  }));
  const stdout = collectLines(child.stdout);
  const stderr = collectLines(child.stderr);
  t.after(() => { child.kill('SIGKILL'); rmSync(dir, { recursive: true, force: true }); });
  return { child, dir, args: args.slice(1), stdout, stderr, port: async () => (await readControlFile(controlFile)).controlPort };
}

test('ready line, info, send, received lines, page reports, quit', async (t) => {
  const s = startStandin(t);
  const ready = await waitFor(() => s.stdout[0], 5000, 'ready line');
  assert.match(ready, /^\{"type":"ready","main":"http:\/\/127\.0\.0\.1:\d+\/"\}$/);
  const port = await s.port();
  assert.equal(JSON.parse(ready).main, `http://127.0.0.1:${port}/`);

  const info = await getJson(port, '/control/info');
  assert.deepEqual(info.argv, s.args);
  assert.equal(info.cwd, s.dir);
  assert.equal(info.env.VELLORAN_PARENT_PID, String(process.pid));
  assert.equal(info.env.STANDIN_TEST_MARK, 'a b\tc');
  assert.equal(info.pid, s.child.pid);

  // Sent verbatim: not re-serialised (blanks, key order and a raw backslash escape survive).
  const line = '{ "type":"title",  "title":"a\\u00e9" , "requestId":1.50}';
  await postText(port, '/control/send', line);
  await waitFor(() => s.stdout.length === 2, 5000, 'sent line');
  assert.equal(s.stdout[1], line);

  s.child.stdin.write('{"paths":[],"requestId":"c1","type":"clipboard-files"}\nsplit ');
  s.child.stdin.write('line\r\n');
  await waitFor(async () => (await getJson(port, '/control/received')).length === 2, 5000, 'received lines');
  assert.deepEqual(await getJson(port, '/control/received'),
    ['{"paths":[],"requestId":"c1","type":"clipboard-files"}', 'split line\r']);

  // What the page's script posts, as a page would post it.
  const page = await httpRequest(port, 'GET', '/');
  assert.match(page.body.toString(), /<title>Velloran workspace<\/title>/);
  for (const name of ['vlr-file-drop', 'vlr-native-drag-result']) assert.match(page.body.toString(), new RegExp(name));
  await postJson(port, '/events', { name: 'vlr-download', detail: { name: 'a.txt', path: '/x/a.txt' } });
  await postJson(port, '/loaded', { edition: '', title: 'Velloran workspace', href: `http://127.0.0.1:${port}/` });
  assert.deepEqual(await getJson(port, '/control/events'), [{ name: 'vlr-download', detail: { name: 'a.txt', path: '/x/a.txt' } }]);
  assert.equal((await getJson(port, '/control/loaded'))[0].title, 'Velloran workspace');

  const dl = await httpRequest(port, 'GET', '/download/r%C3%A9sum%C3%A9.txt');
  assert.equal(dl.headers['content-disposition'], "attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.txt");

  s.child.stdin.write('quit\n');
  assert.deepEqual(await exitedWithin(s.child, 3000), { code: 0, signal: null });
  assert.ok(s.stderr.some((l) => l.startsWith('stand-in: started pid=')));
});

test('ready switches', async (t) => {
  const cases = [
    [{ VELLORAN_STANDIN_MAIN: '' }, '{"type":"ready","main":""}'],
    [{ VELLORAN_STANDIN_MAIN: 'relative/x' }, '{"type":"ready","main":"relative/x"}'],
    [{ VELLORAN_STANDIN_MAIN_ABSENT: '1' }, '{"type":"ready"}'],
  ];
  for (const [env, expected] of cases) {
    const s = startStandin(t, env);
    assert.equal(await waitFor(() => s.stdout[0], 5000, 'ready line'), expected);
  }

  const silent = startStandin(t, { VELLORAN_STANDIN_READY: '0' });
  const port = await silent.port();
  await getJson(port, '/control/info');
  assert.deepEqual(silent.stdout, []);

  const early = startStandin(t, { VELLORAN_STANDIN_EXIT_AT_ONCE: '3' });
  assert.deepEqual(await exitedWithin(early.child, 3000), { code: 3, signal: null });
  assert.deepEqual(early.stdout, []);
});

test('ignoring quit keeps it running; the control exit ends it', async (t) => {
  const s = startStandin(t, { VELLORAN_STANDIN_IGNORE_QUIT: '1' });
  const port = await s.port();
  s.child.stdin.end('quit\n');
  // The end of the input is handled after the line: once it is logged, a
  // control request is answered only by a stand-in that stayed up.
  await waitFor(() => s.stderr.includes('stand-in: input ended; staying up'), 5000, 'the end of the input');
  assert.deepEqual(await getJson(port, '/control/received'), ['quit']);
  assert.equal(s.child.exitCode, null);
  await postJson(port, '/control/exit', { code: 5 });
  assert.deepEqual(await exitedWithin(s.child, 3000), { code: 5, signal: null });
});

test('the end of the parent process ends it', async (t) => {
  const parent = guarded(spawn('sleep', ['1'], { stdio: 'ignore' }));
  const s = startStandin(t, { VELLORAN_PARENT_PID: String(parent.pid) });
  await s.port();
  assert.deepEqual(await exitedWithin(s.child, 4000), { code: 0, signal: null });
});

test('a session child has a session of its own', async (t) => {
  const s = startStandin(t);
  const { pid } = await postText(await s.port(), '/control/spawn-session-child');
  t.after(() => process.kill(pid, 'SIGKILL'));
  // Field 6 of /proc/<pid>/stat is the session id; the command name in field 2 is "(sleep)".
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  assert.equal(Number(fields[3]), pid);
});
