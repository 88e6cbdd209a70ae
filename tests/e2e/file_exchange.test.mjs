// The file exchange end to end: clipboard file lists shared with xclip, the
// trash, the file picker, open-file and reveal through a recording opener.
// Every answer is checked where it arrives: the reply lines the stand-in
// read, the page events its page received, the files on disk.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';

import {
  caughtUp, dismissBox, focus, isViewable, pressKeys, typeText, waitForViewable, windowsNamed,
} from './lib/desktop.mjs';
import {
  buildDir, getJson, killSandbox, makeSandbox, sleep, standin, startShell, tool, waitFor,
} from './lib/shell.mjs';
import { collectLines, guarded, postText } from './lib/standin.mjs';

let sandbox;
let shell;
let port;
let work; // the shell's current folder
let openerLog;

// Records each run of xdg-open as "<argument count>|<arguments>"; a link to
// fail.example fails. With XDG_OPEN_HOLD set, each run first writes a line to
// <log>.started and then waits until the file XDG_OPEN_HOLD names exists.
function recordingOpener(box) {
  const log = join(box.root, 'opener.log');
  writeFileSync(join(box.bin, 'xdg-open'), '#!/bin/sh\n'
    + `if [ -n "$XDG_OPEN_HOLD" ]; then echo run >> '${log}.started'; `
    + 'while [ ! -e "$XDG_OPEN_HOLD" ]; do sleep 0.05; done; fi\n'
    + `printf '%s|%s\\n' "$#" "$*" >> '${log}'\n`
    + 'case "$1" in https://fail.example/*) exit 4;; esac\n');
  chmodSync(join(box.bin, 'xdg-open'), 0o755);
  const lines = (file) => (existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean) : []);
  const read = () => lines(log);
  read.started = () => lines(`${log}.started`).length;
  return read;
}

async function startIn(box, env = {}) {
  const cwd = join(box.root, 'work');
  mkdirSync(cwd, { recursive: true });
  const child = startShell(box, ['--folder', box.harness], { cwd, env });
  const { port: p } = await standin(box);
  const id = await waitForViewable('Velloran', { pid: child.pid });
  await waitFor(async () => (await getJson(p, '/control/loaded')).length, 10000, 'the page load report');
  return { child, port: p, cwd, id };
}

before(async () => {
  sandbox = makeSandbox();
  openerLog = recordingOpener(sandbox);
  ({ child: shell, port, cwd: work } = await startIn(sandbox));
});

after(async () => {
  await killSandbox(sandbox);
  sandbox.cleanup();
});

const send = (request) => postText(port, '/control/send', JSON.stringify(request));
const pageEvents = async (name, p = port) => (await getJson(p, '/control/events')).filter((e) => e.name === name);
const replies = async (type) => (await getJson(port, '/control/received'))
  .map((line) => JSON.parse(line)).filter((r) => r.type === type);

async function nextEvent(name, action, what = name) {
  const before = (await pageEvents(name)).length;
  await action();
  return waitFor(async () => (await pageEvents(name))[before], 10000, what);
}

async function reply(type, requestId) {
  return waitFor(async () => (await replies(type)).find((r) => JSON.stringify(r.requestId) === JSON.stringify(requestId)),
    10000, `the ${type} reply ${JSON.stringify(requestId)}`);
}

// xclip runs with the sandbox's environment, so the sandbox's clean-up ends it.
// Without input it reads the selection: its standard input is not even open
// (it may exit before any write to it), and the output is whole once its
// streams close. With input it sets the selection and leaves a process of
// its own behind to serve it, holding the streams: its exit is the end.
function xclip(args, input) {
  return new Promise((resolve, reject) => {
    const reading = input === undefined;
    const child = guarded(spawn('xclip', args, { env: sandbox.env, stdio: [reading ? 'ignore' : 'pipe', 'pipe', 'pipe'] }));
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    child.on('error', reject);
    // A reading xclip waits for good on an owner that never answers; a
    // writing one serves the selection until another program takes it.
    const limit = reading ? setTimeout(() => child.kill(), 10000) : undefined;
    child.on(reading ? 'close' : 'exit', (code) => {
      clearTimeout(limit);
      if (code === 0) resolve(out);
      else reject(new Error(`xclip ${args.join(' ')}: ${code} ${err} ${child.failures.join('; ')}`));
    });
    if (!reading) child.stdin.end(input);
  });
}

const awkward = () => [
  join(work, 'with space.txt'),
  join(work, '100% sure #1.txt'),
  join(work, 'grüße – 東京 🎉.txt'),
];

test('"clipboard-set-files" puts the files where xclip reads them as URIs', async () => {
  const paths = awkward();
  for (const p of paths) writeFileSync(p, 'x');
  await send({ type: 'clipboard-set-files', requestId: 's1', paths: [...paths, 42] });
  assert.deepEqual(await reply('clipboard-set-files', 's1'), { ok: true, requestId: 's1', type: 'clipboard-set-files' });

  const uriList = await xclip(['-selection', 'clipboard', '-o', '-t', 'text/uri-list']);
  const uris = uriList.split('\r\n').filter(Boolean);
  assert.deepEqual(uris.map((u) => fileURLToPath(u)), paths);
  for (const uri of uris) assert.match(uri, /^file:\/\/\/[A-Za-z0-9\-._~/%]+$/, 'percent-encoded');
  const copied = await xclip(['-selection', 'clipboard', '-o', '-t', 'x-special/gnome-copied-files']);
  assert.deepEqual(copied.split('\n'), ['copy', ...uris]);

  // And back through "clipboard-files".
  await send({ type: 'clipboard-files', requestId: { n: 1 } });
  assert.deepEqual((await reply('clipboard-files', { n: 1 })).paths, paths);

  // No paths: "ok" false, and the clipboard keeps its list.
  await send({ type: 'clipboard-set-files', requestId: 's2' });
  assert.equal((await reply('clipboard-set-files', 's2')).ok, false);
  assert.equal(await xclip(['-selection', 'clipboard', '-o', '-t', 'text/uri-list']), uriList);
});

test('a list that xclip put on the clipboard comes back through "clipboard-files"', async () => {
  const paths = awkward();
  const list = ['# a comment', pathToFileURL(paths[0]).href, 'https://example.com/not-a-file',
    pathToFileURL(paths[1]).href, `file://localhost${pathToFileURL(paths[2]).pathname}`, ''].join('\r\n');
  // xclip stays behind to serve the selection until someone else takes it.
  xclip(['-selection', 'clipboard', '-i', '-t', 'text/uri-list'], list).catch(() => {});
  await waitFor(async () => (await xclip(['-selection', 'clipboard', '-o', '-t', 'TARGETS'])).includes('text/uri-list'),
    5000, 'xclip to own the clipboard');
  await send({ type: 'clipboard-files', requestId: 7 });
  assert.deepEqual(await reply('clipboard-files', 7), { paths, requestId: 7, type: 'clipboard-files' });

  // Plain text is no file list.
  xclip(['-selection', 'clipboard', '-i'], '/etc/passwd').catch(() => {});
  await waitFor(async () => !(await xclip(['-selection', 'clipboard', '-o', '-t', 'TARGETS'])).includes('text/uri-list'),
    5000, 'xclip to own the clipboard with text');
  await postText(port, '/control/send', '{"type":"clipboard-files"}');
  assert.deepEqual(await reply('clipboard-files', null), { paths: [], requestId: null, type: 'clipboard-files' });
});

// Puts a URI list on the clipboard through xclip, which stays to serve it.
async function xclipOwns(list) {
  xclip(['-selection', 'clipboard', '-i', '-t', 'text/uri-list'], list).catch(() => {});
  await waitFor(async () => (await xclip(['-selection', 'clipboard', '-o', '-t', 'text/uri-list'])) === list,
    10000, 'xclip to own the clipboard');
}

test('forty "clipboard-files" at once all answer with the files', async () => {
  const paths = awkward();
  await xclipOwns(paths.map((p) => pathToFileURL(p).href).join('\r\n'));
  const ids = Array.from({ length: 40 }, (_, i) => `many-${i}`);
  await Promise.all(ids.map((requestId) => send({ type: 'clipboard-files', requestId })));
  for (const id of ids) assert.deepEqual((await reply('clipboard-files', id)).paths, paths, id);
});

test('an owner that never answers costs only the reads, and a write goes through at once', async (t) => {
  const owner = spawn(join(buildDir, 'tests', 'silent_owner'), [], { env: sandbox.env, stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => owner.kill());
  const lines = collectLines(owner.stdout);
  await waitFor(() => lines.includes('ready'), 5000, 'the silent owner');
  const file = join(work, 'written while waiting.txt');
  writeFileSync(file, 'w');
  await send({ type: 'clipboard-files', requestId: 'stuck' });
  await send({ type: 'clipboard-set-files', requestId: 'through', paths: [file] });
  const written = await reply('clipboard-set-files', 'through');
  assert.equal(written.ok, true);
  await waitFor(() => lines.includes('lost'), 5000, 'the shell to take the clipboard');
  // The read gives up on its own, with no files, and the next one finds the shell's list.
  assert.deepEqual((await reply('clipboard-files', 'stuck')).paths, []);
  const received = (await getJson(port, '/control/received')).map((l) => JSON.parse(l));
  const at = (id) => received.findIndex((r) => r.requestId === id);
  assert.ok(at('through') < at('stuck'), 'the write answered before the waiting read');
  await send({ type: 'clipboard-files', requestId: 'after' });
  assert.deepEqual((await reply('clipboard-files', 'after')).paths, [file]);
});

test('a list of 100,000 names answers with its first 100, in about the time the list takes to copy', async () => {
  const names = Array.from({ length: 100000 }, (_, i) => join(work, `many files/f${i}.txt`));
  const list = names.map((p) => pathToFileURL(p).href).join('\r\n');
  await xclipOwns(list);
  // The baseline: the same list read whole by another X client.
  let started = Date.now();
  await xclip(['-selection', 'clipboard', '-o', '-t', 'text/uri-list']);
  const copy = Date.now() - started;
  started = Date.now();
  await send({ type: 'clipboard-files', requestId: 'huge' });
  assert.deepEqual((await reply('clipboard-files', 'huge')).paths, names.slice(0, 100));
  const read = Date.now() - started;
  assert.ok(read < 3 * copy, `read ${read} ms, the copy alone ${copy} ms`);
});

test('"recycle-file" moves the file into the trash; a missing one fails', async () => {
  const trash = join(sandbox.data, 'Trash', 'files');
  const file = join(work, 'old notes.txt');
  writeFileSync(file, 'bye');
  let event = await nextEvent('vlr-recycle-result', () => send({ type: 'recycle-file', path: file }));
  assert.deepEqual(event.detail, { path: file, recycled: true });
  assert.ok(!existsSync(file));
  assert.ok(readdirSync(trash).includes('old notes.txt'));
  assert.equal(readFileSync(join(trash, 'old notes.txt'), 'utf8'), 'bye');

  // A relative path is taken against the shell's current folder; the page gets it as it was sent.
  writeFileSync(join(work, 'relative.txt'), 'r');
  event = await nextEvent('vlr-recycle-result', () => send({ type: 'recycle-file', path: 'relative.txt' }));
  assert.deepEqual(event.detail, { path: 'relative.txt', recycled: true });
  assert.ok(readdirSync(trash).includes('relative.txt'));

  const missing = join(work, 'missing.txt');
  event = await nextEvent('vlr-recycle-result', () => send({ type: 'recycle-file', path: missing }));
  assert.equal(event.detail.recycled, false);
  assert.equal(event.detail.path, missing);
  assert.match(event.detail.error, /^The trash operation failed: .*No such file or directory/);

  event = await nextEvent('vlr-recycle-result', () => send({ type: 'recycle-file', path: '/no/such/folder/x' }));
  assert.match(event.detail.error, /^The trash operation failed: the folder that holds "\/no\/such\/folder\/x" cannot be found/);
});

test('a path with a NUL in it is refused: nothing is trashed, dragged, put on the clipboard or opened', async () => {
  const dir = join(work, 'kept folder');
  mkdirSync(dir);
  const inside = join(dir, 'inside.txt');
  writeFileSync(inside, 'k');
  const cut = `${dir}/\u0000x`; // up to the NUL: the folder itself
  const invalid = 'Invalid argument (os error 22)';
  let event = await nextEvent('vlr-recycle-result', () => send({ type: 'recycle-file', path: cut }));
  assert.deepEqual(event.detail,
    { error: `The trash operation failed: the path cannot be used: ${invalid}`, path: cut, recycled: false });
  assert.equal(readFileSync(inside, 'utf8'), 'k');

  event = await nextEvent('vlr-native-drag-result', () => send({ type: 'drag-files', paths: [inside, cut] }));
  assert.deepEqual(event.detail, { dropped: false, error: invalid });

  const held = await xclip(['-selection', 'clipboard', '-o', '-t', 'TARGETS']).catch(() => '');
  await send({ type: 'clipboard-set-files', requestId: 'nul', paths: [inside, '/tmp/a\u0000/etc/shadow'] });
  assert.equal((await reply('clipboard-set-files', 'nul')).ok, false);
  assert.equal(await xclip(['-selection', 'clipboard', '-o', '-t', 'TARGETS']).catch(() => ''), held);

  // Neither answers: the same document without the NUL, sent last, is the only one opened.
  const from = openerLog().length;
  await send({ type: 'open-file', path: `${inside}\u0000.pdf` });
  await send({ type: 'reveal', path: cut });
  await send({ type: 'open-file', path: inside });
  assert.deepEqual(await openerRuns(from, 1), [pathToFileURL(inside).href]);
});

test('"pick-files" answered in the dialog, and cancelled', async () => {
  const chosen = join(work, 'attach me.txt');
  writeFileSync(chosen, 'a');
  const before = (await pageEvents('vlr-picked-files')).length;
  await send({ type: 'pick-files', requestId: 'p1' });
  let dialog = await waitForViewable('Attach files', { pid: shell.pid, timeoutMs: 10000 });
  // The event loop goes on while the dialog is open: a title is applied at once.
  await send({ type: 'title', title: 'picking' });
  await waitFor(async () => (await windowsNamed('picking', shell.pid)).length, 5000,
    'the title while the dialog is open');
  await focus(dialog);
  // The location entry first: typed into the list, the first "/" would only open it.
  // The shell takes keys in order, but what each does may wait for the ones
  // before to have been handled (the entry shown, the text typed into it).
  await pressKeys('ctrl+l');
  await caughtUp(dialog);
  await typeText(chosen);
  await caughtUp(dialog);
  await pressKeys('Return');
  let event = await waitFor(async () => (await pageEvents('vlr-picked-files'))[before], 10000, 'the picked files');
  assert.deepEqual(event.detail, { paths: [chosen], requestId: 'p1' });

  await send({ type: 'pick-files', requestId: 'p2' });
  dialog = await waitForViewable('Attach files', { pid: shell.pid, timeoutMs: 10000 });
  await focus(dialog);
  await pressKeys('Escape');
  event = await waitFor(async () => (await pageEvents('vlr-picked-files'))[before + 1], 10000, 'the cancel');
  assert.deepEqual(event.detail, { paths: [], requestId: 'p2' });

  // An id that is not a text is never answered. A taken request would get a
  // worker of its own, which no later request waits for: only time tells.
  await postText(port, '/control/send', '{"type":"pick-files","requestId":3}');
  await sleep(300);
  assert.equal((await pageEvents('vlr-picked-files')).length, before + 2);
});

test('the file picker holds only the main window: a message box shown meanwhile can be closed', async () => {
  const before = (await pageEvents('vlr-picked-files')).length;
  await send({ type: 'pick-files', requestId: 'p3' });
  const dialog = await waitForViewable('Attach files', { pid: shell.pid, timeoutMs: 10000 });
  await send({ type: 'open-url', url: 'https://fail.example/x' });
  const box = await dismissBox('Could not open your browser', { pid: shell.pid });
  await waitFor(async () => !(await isViewable(box)), 5000, 'the box to close while the picker is open');
  assert.ok(await isViewable(dialog));
  await focus(dialog);
  await pressKeys('Escape');
  const event = await waitFor(async () => (await pageEvents('vlr-picked-files'))[before], 10000, 'the cancel');
  assert.deepEqual(event.detail, { paths: [], requestId: 'p3' });
});

// Waits for n more runs of the opener; each must have had exactly one argument.
// The opener runs from a worker or on its own, and a run that went well is
// answered to nobody: nothing the shell answers comes after a late extra
// run, only time shows it.
async function openerRuns(from, n) {
  const runs = await waitFor(() => (openerLog().length >= from + n ? openerLog().slice(from) : undefined), 10000,
    `${n} runs of the opener`);
  await sleep(200); // a late extra run would show now
  assert.equal(openerLog().length, from + n);
  return runs.map((line) => {
    const [count, ...rest] = line.split('|');
    assert.equal(count, '1', `one argument: ${line}`);
    return rest.join('|');
  });
}

test('"open-file" hands the opener one file:// URI, also for a path that starts with "-"', async () => {
  const from = openerLog().length;
  const cases = [
    [join(work, 'report.pdf'), join(work, 'report.pdf')],
    ['-h', join(work, '-h')],
    ['--version', join(work, '--version')],
    ['sub dir/a#b.txt', join(work, 'sub dir/a#b.txt')],
    ['http://example.com/x', `${work}/http://example.com/x`],
  ];
  for (const [path] of cases) await send({ type: 'open-file', path });
  const uris = await openerRuns(from, cases.length);
  // Workers run side by side: compared as sets.
  assert.deepEqual(uris.map((u) => fileURLToPath(u)).sort(), cases.map(([, absolute]) => absolute).sort());
  for (const uri of uris) assert.match(uri, /^file:\/\/\//);
});

test('"reveal" gives the opener a file:// URI of the folder, whatever the path looks like', async () => {
  mkdirSync(join(work, 'folder'), { recursive: true });
  const cases = [
    ['--version/x', join(work, '--version')],
    ['--manual/y', join(work, '--manual')],
    ['folder', join(work, 'folder')],
    ['plain', work],
    ['/', '/'],
    ['http://x', join(work, 'http:')],
    ['smb://host/share', `${work}/smb://host`],
    ['customscheme:thing', work],
  ];
  for (const [path, folder] of cases) {
    const from = openerLog().length;
    await send({ type: 'reveal', path });
    const [uri] = await openerRuns(from, 1);
    assert.match(uri, /^file:\/\/\//, path);
    assert.equal(fileURLToPath(uri), folder, path);
  }
});

test('"reveal" of a file asks the file manager to show it; a slow one holds up nothing', async (t) => {
  // The file manager answers only when the test lets it.
  const manager = guarded(spawn(join(buildDir, 'tests', 'file_manager'), ['hold'],
    { env: sandbox.env, stdio: ['ignore', 'pipe', 'inherit'] }));
  t.after(() => manager.kill());
  const lines = collectLines(manager.stdout);
  await waitFor(() => lines.includes('ready'), 5000, 'the file manager on the bus');
  const file = join(work, 'shown file #1.txt');
  writeFileSync(file, 's');
  const from = openerLog().length;
  await send({ type: 'reveal', path: 'shown file #1.txt' });
  const call = await waitFor(() => lines.find((l) => l.startsWith('ShowItems ')), 10000, 'the ShowItems call');
  const uris = call.split(' ').slice(1);
  assert.equal(uris.length, 1);
  assert.equal(fileURLToPath(uris[0]), file);
  // While the call waits for its answer, later requests are done.
  await send({ type: 'title', title: 'after reveal' });
  await waitFor(async () => (await windowsNamed('after reveal', shell.pid)).length,
    10000, 'the title', 20);
  assert.ok(!lines.includes('answered'), 'the title waits for no file manager');
  manager.kill('SIGUSR1');
  await waitFor(() => lines.includes('answered'), 5000, 'the answer');
  // Once the file manager has answered, the folder is not opened besides.
  await sleep(500); // a late opener run would show now
  assert.equal(openerLog().length, from);
});

test('a slow opener holds up no later request', async (t) => {
  const slow = makeSandbox();
  t.after(async () => {
    await killSandbox(slow);
    slow.cleanup();
  });
  const log = recordingOpener(slow);
  // Each opener waits until this file is made.
  const release = join(slow.root, 'release-openers');
  const { port: slowPort, cwd, id } = await startIn(slow, { XDG_OPEN_HOLD: release });
  mkdirSync(join(cwd, 'shown'));
  writeFileSync(join(cwd, 'shown', 'file.txt'), 'f');
  // With the opener of each request running and held, a title sent after it is applied.
  const titleWhileHeld = async (request, text, runs) => {
    await postText(slowPort, '/control/send', JSON.stringify(request));
    await waitFor(() => log.started() === runs, 10000, `opener run ${runs}`);
    await postText(slowPort, '/control/send', JSON.stringify({ type: 'title', title: text }));
    await waitFor(async () => (await tool('xdotool', 'getwindowname', id)) === text, 10000, `the title ${text}`, 20);
  };
  await titleWhileHeld({ type: 'reveal', path: 'shown' }, 'after shown', 1);
  await titleWhileHeld({ type: 'reveal', path: 'shown/file.txt' }, 'after shown/file.txt', 2);
  await titleWhileHeld({ type: 'open-file', path: 'shown/file.txt' }, 'after open-file', 3);
  assert.deepEqual(log(), [], 'every opener is still held');
  writeFileSync(release, '');
  await waitFor(() => log().length === 3, 10000, 'the held openers to finish');
  assert.deepEqual(log().sort(), [`1|${pathToFileURL(join(cwd, 'shown')).href}`,
    `1|${pathToFileURL(join(cwd, 'shown')).href}`, `1|${pathToFileURL(join(cwd, 'shown', 'file.txt')).href}`].sort());
});
