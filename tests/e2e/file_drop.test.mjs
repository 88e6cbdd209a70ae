// Files dragged from another program onto the main window: a real XDND drag
// from a small GTK drag source, driven with xdotool. The page must get
// "enter" and "over" with positions and "drop" with the paths; a drag that
// goes back out gives "leave". A drag inside the page stays the page's, and
// a Browser tab page's drag gives the main page nothing.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { test } from 'node:test';

import { caughtUp, openShell, pageCaughtUp, parkPointer, waitForViewable, windowInfo } from './lib/desktop.mjs';
import { buildDir, filesUnder, getJson, sandboxFor, sleep, tool, waitFor } from './lib/shell.mjs';
import { guarded, postText } from './lib/standin.mjs';

const dragSource = join(buildDir, 'tests', 'drag_source');
const xdsSource = join(buildDir, 'tests', 'xds_source');

// The drag source window at the top left, above the main window.
async function startSource(sandbox, t, paths, env = {}, program = dragSource, title = 'velloran-drag-source') {
  const child = guarded(spawn(program, ['0', '0', ...paths],
    { env: { ...sandbox.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] }));
  t.after(() => child.kill());
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  await waitFor(() => out.includes('ready'), 10000, 'the drag source window');
  const id = await waitForViewable(title, { pid: child.pid });
  const lines = () => out.split('\n');
  const count = (line) => lines().filter((l) => l === line).length;
  return { id, child, begun: () => count('begin'), ended: () => count('end'), lines };
}

// A source that saves its file itself (XdndDirectSave0) with `name`, answering `mode`.
const startXdsSource = (sandbox, t, name, mode, content) =>
  startSource(sandbox, t, [name, mode, content], {}, xdsSource, 'velloran-xds-source');

const move = (x, y) => tool('xdotool', 'mousemove', String(Math.round(x)), String(Math.round(y)), 'sleep', '0.05');

// The pointer goes down at `from`, moves in steps through `path`, and comes up.
// GTK's source takes no new drag while it still winds up the last one (its
// icon slides back after a drag that found no target): then it is tried again.
// Before the release the source has followed the pointer, the window under
// it has had the source's last position and the source the window's answer
// (each one's client caught up, in that order). A source that hangs once it
// is asked for its files cannot catch up: then only the window under it is
// waited for.
async function drag(source, from, path, under, { sourceAnswers = true } = {}) {
  await waitFor(() => source.ended() === source.begun(), 10000, 'the last drag to end');
  const begun = source.begun();
  for (let attempt = 0; ; ++attempt) {
    await tool('xdotool', 'mousemove', String(from.x), String(from.y), 'sleep', '0.1', 'mousedown', '1');
    await move(from.x + 10, from.y + 10);
    await move(from.x + 20, from.y + 20);
    if (await waitFor(() => source.begun() > begun, 5000, 'the drag to begin').catch(() => false)) break;
    await tool('xdotool', 'mouseup', '1');
    if (attempt === 4) throw new Error('the drag source never began a drag');
    await caughtUp(source.id);
  }
  let at = { x: from.x + 20, y: from.y + 20 };
  for (const to of path) {
    for (let i = 1; i <= 6; ++i) await move(at.x + ((to.x - at.x) * i) / 6, at.y + ((to.y - at.y) * i) / 6);
    at = to;
  }
  if (sourceAnswers) await caughtUp(source.id);
  if (under) await caughtUp(under);
  if (sourceAnswers) await caughtUp(source.id);
  await tool('xdotool', 'mouseup', '1');
}

const dropEvents = async (port) =>
  (await getJson(port, '/control/events')).filter((e) => e.name === 'vlr-file-drop').map((e) => e.detail);

test('a real drag onto the main window: enter, over, drop with the paths; out again: leave', async (t) => {
  const sandbox = sandboxFor(t);
  const files = [join(sandbox.home, 'notes one.txt'), join(sandbox.home, 'Résumé #2.pdf')];
  for (const file of files) writeFileSync(file, 'x');
  const { port, id } = await openShell(sandbox);
  const win = await windowInfo(id);
  const source = await startSource(sandbox, t, files);
  const grip = { x: 30, y: 30 };
  assert.ok(win.x > grip.x + 20 || win.y > grip.y + 20, 'the grip is outside the main window');
  const inside = { x: win.x + 400, y: win.y + 300 };
  const further = { x: win.x + 460, y: win.y + 330 };

  // In and back out, released over the source: no drop.
  await drag(source, grip, [inside, further, grip], id);
  await waitFor(() => source.ended() === 1, 5000, 'the first drag to end');
  const out = await waitFor(async () => {
    const got = await dropEvents(port);
    return got.some((d) => d.phase === 'leave') ? got : undefined;
  }, 5000, 'a "leave" event');
  assert.deepEqual(out[0].paths, files);
  assert.equal(out[0].phase, 'enter');
  assert.equal(typeof out[0].x, 'number');
  assert.ok(out.slice(1, -1).length > 0 && out.slice(1, -1).every((d) => d.phase === 'over'), JSON.stringify(out));
  assert.deepEqual(out.at(-1), { phase: 'leave' });
  for (const d of out.slice(1, -1)) assert.deepEqual(Object.keys(d).sort(), ['phase', 'x', 'y']);

  // In and released: a drop with the paths where the pointer was, and no leave.
  await drag(source, grip, [inside, further], id);
  await waitFor(() => source.ended() === 2, 5000, 'the second drag to end');
  const got = (await waitFor(async () => {
    const all = await dropEvents(port);
    return all.some((d) => d.phase === 'drop') ? all : undefined;
  }, 5000, 'a "drop" event')).slice(out.length);
  await parkPointer();
  assert.equal(got[0].phase, 'enter');
  assert.deepEqual(got[0].paths, files);
  assert.ok(got.slice(1, -1).every((d) => d.phase === 'over') && got.length >= 3, JSON.stringify(got));
  const drop = got.at(-1);
  assert.deepEqual(drop, { paths: files, phase: 'drop', x: drop.x, y: drop.y });
  // Logical pixels from the web view's top left corner (scale 1, no frame under Xvfb).
  assert.ok(Math.abs(drop.x - (further.x - win.x)) <= 2, `x ${drop.x} for ${further.x - win.x}`);
  assert.ok(Math.abs(drop.y - (further.y - win.y)) <= 2, `y ${drop.y} for ${further.y - win.y}`);
  const lastOver = got.at(-2);
  assert.ok(Math.abs(lastOver.x - (further.x - win.x)) <= 2, JSON.stringify(lastOver));

  // Nothing more after the drop: the shell's drop handling is done on its
  // event loop, before it answers a later request.
  const settled = (await pageCaughtUp(port)).filter((e) => e.name === 'vlr-file-drop');
  assert.equal(settled.length, out.length + got.length);
  // The web view did not open the file itself: the page is still the
  // service's and still answers. A load the web view started would replace
  // the page in its own time, which nothing the shell answers waits for.
  await sleep(300);
  await postText(port, '/control/page-command',
    "window.dispatchEvent(new CustomEvent('vlr-file-drop',{detail:{probe:location.href}}))");
  const probe = await waitFor(async () => (await dropEvents(port)).find((d) => d.probe), 5000, 'the page to answer');
  assert.equal(probe.probe, `http://127.0.0.1:${port}/`);
  assert.equal((await getJson(port, '/control/loaded')).length, 1);
});

test('at a window scale of 2 the page gets the drop position in logical pixels', async (t) => {
  const sandbox = sandboxFor(t);
  const file = join(sandbox.home, 'scaled.txt');
  writeFileSync(file, 'x');
  const { port, id } = await openShell(sandbox, { env: { GDK_SCALE: '2' } });
  const win = await windowInfo(id);
  const source = await startSource(sandbox, t, [file]);
  const target = { x: Math.max(win.x, 0) + 600, y: Math.max(win.y, 0) + 400 };
  await drag(source, { x: 30, y: 30 }, [target], id);
  await waitFor(() => source.ended() === 1, 5000, 'the drag to end');
  const drop = await waitFor(async () => (await dropEvents(port)).find((d) => d.phase === 'drop'), 5000, 'a "drop"');
  await parkPointer();
  assert.deepEqual(drop.paths, [file]);
  assert.ok(Math.abs(drop.x - (target.x - win.x) / 2) <= 1, `x ${drop.x} for ${(target.x - win.x) / 2}`);
  assert.ok(Math.abs(drop.y - (target.y - win.y) / 2) <= 1, `y ${drop.y} for ${(target.y - win.y) / 2}`);
});

test('a file URI of another host is no path: it is left out of a drop, and alone it gives no event', async (t) => {
  const sandbox = sandboxFor(t);
  const file = join(sandbox.home, 'local.txt');
  writeFileSync(file, 'x');
  const remote = 'file://evil.example/etc/passwd';
  const { port, id } = await openShell(sandbox);
  const win = await windowInfo(id);
  const inside = { x: win.x + 400, y: win.y + 300 };
  const mixed = await startSource(sandbox, t, [remote, file]);
  await drag(mixed, { x: 30, y: 30 }, [inside]);
  const got = await waitFor(async () => {
    const all = await dropEvents(port);
    return all.some((d) => d.phase === 'drop') ? all : undefined;
  }, 5000, 'a "drop" event');
  assert.deepEqual(got[0].paths, [file]);
  assert.deepEqual(got.at(-1).paths, [file]);
  await waitFor(() => mixed.ended() === 1, 5000, 'the first drag to end');

  const alone = await startSource(sandbox, t, [remote]);
  await drag(alone, { x: 30, y: 30 }, [inside]);
  await waitFor(() => alone.ended() === 1, 5000, 'the second drag to end');
  await parkPointer();
  await pageFlushed(port, 'remote');
  assert.equal((await dropEvents(port)).length, got.length);
});

// The drop events from the nth "enter" on, once a "drop" has come.
const dropFrom = (port, nth) => waitFor(async () => {
  const all = await dropEvents(port);
  const enters = all.map((d, i) => (d.phase === 'enter' ? i : -1)).filter((i) => i >= 0);
  const from = all.slice(enters[nth] ?? all.length);
  return from.some((d) => d.phase === 'drop') ? from : undefined;
}, 10000, 'a "drop" event');

test('a source slow to hand over its list still has its drop taken', async (t) => {
  const sandbox = sandboxFor(t);
  const file = join(sandbox.home, 'slow.txt');
  writeFileSync(file, 'x');
  const { port, id } = await openShell(sandbox);
  const win = await windowInfo(id);
  const slow = await startSource(sandbox, t, [file], { DRAG_SOURCE_DELAY_MS: '1500' });
  await drag(slow, { x: 30, y: 30 }, [{ x: win.x + 400, y: win.y + 300 }]);
  const got = await dropFrom(port, 0);
  await parkPointer();
  assert.deepEqual(got[0], { paths: [file], phase: 'enter', x: got[0].x, y: got[0].y });
  assert.deepEqual(got.at(-1), { paths: [file], phase: 'drop', x: got.at(-1).x, y: got.at(-1).y });
  assert.ok(!got.some((d) => d.phase === 'leave'), JSON.stringify(got));
});

test('a source that hung and was killed leaves nothing behind: the next drag is whole', async (t) => {
  const sandbox = sandboxFor(t);
  const file = join(sandbox.home, 'next.txt');
  writeFileSync(file, 'x');
  const { port, id } = await openShell(sandbox);
  const win = await windowInfo(id);
  const inside = { x: win.x + 400, y: win.y + 300 };
  const hung = await startSource(sandbox, t, [file], { DRAG_SOURCE_DELAY_MS: '600000' });
  await drag(hung, { x: 30, y: 30 }, [inside], id, { sourceAnswers: false });
  const gone = new Promise((resolve) => hung.child.once('exit', resolve));
  hung.child.kill('SIGKILL');
  await gone;

  const next = await startSource(sandbox, t, [file]);
  await drag(next, { x: 30, y: 30 }, [inside, { x: inside.x + 40, y: inside.y + 30 }]);
  await waitFor(() => next.ended() === 1, 5000, 'the next drag to end');
  const got = await dropFrom(port, 0);
  await parkPointer();
  assert.equal(got[0].phase, 'enter');
  assert.deepEqual(got[0].paths, [file]);
  assert.deepEqual(got.at(-1).paths, [file]);
  assert.equal(got.at(-1).phase, 'drop');
});

// The page's own drag events, as a test page reports them: queued behind
// the page's other reports, so they arrive in the order the page saw them.
const report = (name) => `(d) => { sent = sent.then(() => post('/events', {name: '${name}', detail: d})); }`;
const pageDrags = async (port) =>
  (await getJson(port, '/control/events')).filter((e) => e.name === 'page-drag').map((e) => e.detail);

// A marker the page posts behind everything it has reported so far.
async function pageFlushed(port, tag) {
  await postText(port, '/control/page-command', `(${report('page-drag')})({type: 'flushed', tag: '${tag}'})`);
  await waitFor(async () => (await pageDrags(port)).some((d) => d.type === 'flushed' && d.tag === tag), 5000,
    `the page's reports up to ${tag}`);
}

// The pointer goes down at `from`, moves in steps to `to`, and comes up once
// the shell's window has caught up with it.
async function pointerDrag(id, from, to) {
  await tool('xdotool', 'mousemove', String(from.x), String(from.y), 'mousedown', '1');
  await caughtUp(id);
  for (let i = 1; i <= 12; ++i) await move(from.x + ((to.x - from.x) * i) / 12, from.y + ((to.y - from.y) * i) / 12);
  await move(to.x + 1, to.y + 1);
  await caughtUp(id);
  await tool('xdotool', 'mouseup', '1');
}

test('a drag inside the page reaches the page\'s own drag handlers, not the drop target', async (t) => {
  const sandbox = sandboxFor(t);
  const { port, id } = await openShell(sandbox);
  const win = await windowInfo(id);
  // A draggable box and a box that takes drops, in the main page.
  await postText(port, '/control/page-command', `(() => {
    const say = ${report('page-drag')};
    const box = (left, top) => {
      const b = document.createElement('div');
      Object.assign(b.style, {position: 'fixed', left: left + 'px', top: top + 'px', width: '160px', height: '100px',
        background: '#884422'});
      document.body.append(b);
      return b;
    };
    const from = box(100, 150), to = box(500, 350);
    from.draggable = true;
    from.addEventListener('dragstart', (e) => { e.dataTransfer.setData('text/plain', 'moved'); say({type: e.type}); });
    from.addEventListener('dragend', (e) => say({type: e.type}));
    let over = false;
    to.addEventListener('dragenter', (e) => { e.preventDefault(); say({type: e.type}); });
    to.addEventListener('dragover', (e) => { e.preventDefault(); if (!over) say({type: e.type}); over = true; });
    to.addEventListener('drop', (e) => { e.preventDefault(); say({type: e.type, text: e.dataTransfer.getData('text/plain'),
      files: e.dataTransfer.files.length}); });
    say({type: 'ready'});
  })()`);
  await waitFor(async () => (await pageDrags(port)).some((d) => d.type === 'ready'), 5000, 'the test boxes');

  await pointerDrag(id, { x: win.x + 180, y: win.y + 200 }, { x: win.x + 580, y: win.y + 400 });
  await waitFor(async () => (await pageDrags(port)).some((d) => d.type === 'dragend'), 5000, 'the page\'s dragend');
  await parkPointer();
  await pageFlushed(port, 'after');
  const seen = (await pageDrags(port)).filter((d) => d.type !== 'ready' && d.type !== 'flushed');
  assert.deepEqual(seen, [{ type: 'dragstart' }, { type: 'dragenter' }, { type: 'dragover' },
    { type: 'drop', text: 'moved', files: 0 }, { type: 'dragend' }]);
  assert.deepEqual(await dropEvents(port), []);
});

test('a Browser tab page\'s own list of files dragged onto the main page gives it no paths', async (t) => {
  const sandbox = sandboxFor(t);
  // The tab's page: a box whose drag carries a URI list it made up, and a
  // report of its own drag's start and end.
  const tabEvents = [];
  const server = createServer(async (req, res) => {
    if (req.method === 'POST') {
      let body = '';
      for await (const chunk of req) body += chunk;
      tabEvents.push(JSON.parse(body));
      res.end('{}');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><body style="margin:0;background:#224488">
<div id="grab" draggable="true" style="width:200px;height:120px;background:#ffcc00">grab</div><script>
const say = (d) => fetch('/report', {method: 'POST', body: JSON.stringify(d)});
grab.addEventListener('dragstart', (e) => {
  e.dataTransfer.setData('text/uri-list', 'file:///etc/passwd');
  e.dataTransfer.setData('text/plain', 'file:///etc/passwd');
  say({type: e.type});
});
grab.addEventListener('dragend', (e) => say({type: e.type}));
say({type: 'ready'});
</script>`);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => {
    server.closeAllConnections();
    server.close();
  });
  const { port, id } = await openShell(sandbox);
  const win = await windowInfo(id);
  // The main page reports any drop it gets of its own, too.
  await postText(port, '/control/page-command', `(() => {
    const say = ${report('page-drag')};
    addEventListener('dragover', (e) => e.preventDefault());
    addEventListener('drop', (e) => { e.preventDefault(); say({type: e.type, files: e.dataTransfer.files.length}); });
  })()`);
  await postText(port, '/control/send', JSON.stringify({
    type: 'browser', action: 'show', id: 'spoof', url: `http://127.0.0.1:${server.address().port}/`,
    x: 0, y: 0, width: 320, height: 240,
  }));
  await waitFor(() => tabEvents.some((e) => e.type === 'ready'), 10000, 'the tab page');

  await pointerDrag(id, { x: win.x + 100, y: win.y + 60 }, { x: win.x + 700, y: win.y + 450 });
  await waitFor(() => tabEvents.some((e) => e.type === 'dragend'), 5000, 'the tab page\'s dragend');
  await parkPointer();
  assert.ok(tabEvents.some((e) => e.type === 'dragstart'));
  await pageFlushed(port, 'after');
  assert.deepEqual(await dropEvents(port), []);
  assert.deepEqual((await pageDrags(port)).filter((d) => d.type === 'drop'), []);
});

// The X desktop's form of dropped virtual files: the source proposes a name,
// the shell names a file in a new dated drop folder, the source writes it
// there (or hands the bytes over) and the page gets the drop with that path.
test('a source that saves its file itself: the page gets the saved file, hostile names stay inside', async (t) => {
  const sandbox = sandboxFor(t);
  const dropped = join(sandbox.dataDir(), 'state', 'attachments', 'dropped');
  const { port, id } = await openShell(sandbox);
  const win = await windowInfo(id);
  const inside = { x: win.x + 400, y: win.y + 300 };
  const dated = new RegExp(`^${dropped.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}/\\d{4}-\\d\\d-\\d\\d/\\d{6}-\\d+/`);
  const cases = [
    { name: 'Report.pdf', mode: 'S', content: 'saved by the source', leaf: 'Report.pdf' },
    { name: '../x', mode: 'S', content: 'climbed', leaf: 'x' },
    { name: '/etc/y', mode: 'S', content: 'rooted', top: 'etc', leaf: 'etc/y' },
    { name: 'handed.txt', mode: 'E', content: 'handed over', leaf: 'handed.txt' },
    { name: 'Refused.pdf', mode: 'F', content: '', error: 'Refused.pdf: The app could not save the file.' },
  ];
  for (const [n, c] of cases.entries()) {
    const source = await startXdsSource(sandbox, t, c.name, c.mode, c.content);
    await drag(source, { x: 30, y: 30 }, [inside, { x: inside.x + 40, y: inside.y + 30 }], id);
    await waitFor(() => source.ended() === 1, 10000, `the drag of ${c.name} to end`);
    const got = await dropFrom(port, n);
    source.child.kill();
    assert.deepEqual(got[0], { paths: [], phase: 'enter', x: got[0].x, y: got[0].y }, c.name);
    const drop = got.at(-1);
    // The source was named a file URI in a new dated folder under the drop folder.
    const uri = source.lines().find((l) => l.startsWith('uri '))?.slice(4);
    assert.ok(uri?.startsWith('file://'), `${c.name}: ${uri}`);
    const named = decodeURIComponent(new URL(uri).pathname);
    assert.match(named, dated, c.name);
    if (c.error) {
      assert.deepEqual(drop, { error: c.error, paths: [], phase: 'drop', x: drop.x, y: drop.y });
      assert.ok(!existsSync(named), named);
      continue;
    }
    assert.deepEqual(Object.keys(drop).sort(), ['paths', 'phase', 'x', 'y'], JSON.stringify(drop));
    const folder = named.match(dated)[0].slice(0, -1);
    assert.deepEqual(drop.paths, [join(folder, c.top ?? c.leaf)], c.name);
    assert.equal(named, join(folder, c.leaf));
    assert.deepEqual(filesUnder(folder), [c.leaf]);
    assert.equal(readFileSync(named, 'utf8'), c.content);
  }
  await parkPointer();
  // Nothing was written anywhere but the drop folders.
  assert.ok(!existsSync(join(dropped, 'x')) && !existsSync('/etc/y'));
});

