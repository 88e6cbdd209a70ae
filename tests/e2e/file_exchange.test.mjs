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

import { dismissBox, focus, isViewable, pressKeys, typeText, waitForViewable } from './lib/desktop.mjs';
import {
  buildDir, getJson, killSandbox, makeSandbox, sleep, standin, startShell, tool, waitFor,
} from './lib/shell.mjs';
import { collectLines, postText } from './lib/standin.mjs';

let sandbox;
let shell;
let port;
let work; // the shell's current folder
let openerLog;

// Records each run of xdg-open as "<argument count>|<arguments>", after
// XDG_OPEN_DELAY seconds; a link to fail.example fails.
function recordingOpener(box) {
  const log = join(box.root, 'opener.log');
  writeFileSync(join(box.bin, 'xdg-open'),
    `#!/bin/sh\nsleep "\${XDG_OPEN_DELAY:-0}"\nprintf '%s|%s\\n' "$#" "$*" >> '${log}'\n`
    + 'case "$1" in https://fail.example/*) exit 4;; esac\n');
  chmodSync(join(box.bin, 'xdg-open'), 0o755);
  return () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : []);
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
function xclip(args, input) {
  return new Promise((resolve, reject) => {
    const child = spawn('xclip', args, { env: sandbox.env, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve(out) : reject(new Error(`xclip ${args.join(' ')}: ${code} ${err}`))));
    child.stdin.end(input ?? '');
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
  await waitFor(async () => (await tool('xdotool', 'search', '--pid', String(shell.pid), '--name', '^picking$')), 5000,
    'the title while the dialog is open');
  await focus(dialog);
  // The location entry first: typed into the list, the first "/" would only open it.
  await pressKeys('ctrl+l');
  await sleep(200);
  await typeText(chosen);
  await sleep(200);
  await pressKeys('Return');
  let event = await waitFor(async () => (await pageEvents('vlr-picked-files'))[before], 10000, 'the picked files');
  assert.deepEqual(event.detail, { paths: [chosen], requestId: 'p1' });

  await send({ type: 'pick-files', requestId: 'p2' });
  dialog = await waitForViewable('Attach files', { pid: shell.pid, timeoutMs: 10000 });
  await focus(dialog);
  await pressKeys('Escape');
  event = await waitFor(async () => (await pageEvents('vlr-picked-files'))[before + 1], 10000, 'the cancel');
  assert.deepEqual(event.detail, { paths: [], requestId: 'p2' });

  // An id that is not a text is never answered.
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
  const manager = spawn(join(buildDir, 'tests', 'file_manager'), ['2000'],
    { env: sandbox.env, stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => manager.kill());
  const lines = collectLines(manager.stdout);
  await waitFor(() => lines.includes('ready'), 5000, 'the file manager on the bus');
  const file = join(work, 'shown file #1.txt');
  writeFileSync(file, 's');
  const from = openerLog().length;
  const sent = Date.now();
  await send({ type: 'reveal', path: 'shown file #1.txt' });
  await send({ type: 'title', title: 'after reveal' });
  await waitFor(async () => (await tool('xdotool', 'search', '--pid', String(shell.pid), '--name', '^after reveal$')),
    3000, 'the title', 20);
  assert.ok(Date.now() - sent < 1000, 'the title waits for no file manager');
  const call = await waitFor(() => lines.find((l) => l.startsWith('ShowItems ')), 5000, 'the ShowItems call');
  const uris = call.split(' ').slice(1);
  assert.equal(uris.length, 1);
  assert.equal(fileURLToPath(uris[0]), file);
  // Once the file manager has answered, the folder is not opened besides.
  await sleep(Math.max(0, 2500 - (Date.now() - sent)));
  assert.equal(openerLog().length, from);
});

test('a slow opener holds up no later request', async (t) => {
  const slow = makeSandbox();
  t.after(async () => {
    await killSandbox(slow);
    slow.cleanup();
  });
  const log = recordingOpener(slow);
  const { port: slowPort, cwd, id } = await startIn(slow, { XDG_OPEN_DELAY: '4' });
  mkdirSync(join(cwd, 'shown'));
  writeFileSync(join(cwd, 'shown', 'file.txt'), 'f');
  const title = async (text) => {
    const sent = Date.now();
    await postText(slowPort, '/control/send', JSON.stringify({ type: 'title', title: text }));
    await waitFor(async () => (await tool('xdotool', 'getwindowname', id)) === text, 3000, `the title ${text}`, 20);
    return Date.now() - sent;
  };
  for (const path of ['shown', 'shown/file.txt']) {
    await postText(slowPort, '/control/send', JSON.stringify({ type: 'reveal', path }));
    assert.ok(await title(`after ${path}`) < 1500, `a title right after revealing ${path} is applied at once`);
  }
  await postText(slowPort, '/control/send', JSON.stringify({ type: 'open-file', path: 'shown/file.txt' }));
  assert.ok(await title('after open-file') < 1500);
  await waitFor(() => log().length === 3, 10000, 'the slow opener to finish');
  assert.deepEqual(log().sort(), [`1|${pathToFileURL(join(cwd, 'shown')).href}`,
    `1|${pathToFileURL(join(cwd, 'shown')).href}`, `1|${pathToFileURL(join(cwd, 'shown', 'file.txt')).href}`].sort());
});
