// The Browser tab: child web views over the main window driven by "browser"
// messages, their page-load events, and "browser-snap" pictures and page
// counts. The views' pages come from a server of the test's own.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { focus, isViewable, launch, pressKeys, screenshot, waitForViewable } from './lib/desktop.mjs';
import { decodePng, pixelAt } from './lib/png.mjs';
import {
  getJson, killSandbox, makeSandbox, sandboxFor, sandboxProcesses, sleep, standin, tool, waitFor,
} from './lib/shell.mjs';
import { postText } from './lib/standin.mjs';

const BAND = 100;
const PALETTE = ['#ff0000', '#00ff00', '#0000ff', '#ffff00', '#ff00ff', '#00ffff'];
const bandColour = (y) => PALETTE[Math.floor(y / BAND) % PALETTE.length];

const html = (body, head = '') => `<!doctype html><html><head><meta charset="utf-8">${head}
<style>html,body{margin:0}</style></head><body>${body}</body></html>`;

// /solid/<rrggbb>: one colour; /bands/<height>: bands of BAND pixels in the
// palette's colours (/bands/<height>/report also tells /scrolled where it
// stands); /popup: asks for a window of its own.
let scrolledTo = [];
let busyStarted = false;

// A script that tries to read the built-in page, by XHR and by fetch, and
// reports what it got to `report` (the test server's, absolute or not).
const BUILT_IN = 'velloran://localhost/index.html';
const probeBuiltIn = (report) => `(() => {
  let xhr;
  try {
    const x = new XMLHttpRequest();
    x.open('GET', '${BUILT_IN}', false);
    x.send();
    xhr = 'read ' + x.status + ' ' + x.responseText.length;
  } catch (e) {
    xhr = 'refused';
  }
  fetch('${BUILT_IN}').then((r) => r.text()).then((t) => 'read ' + t.length, () => 'refused')
    .then((f) => fetch('${report}?' + new URLSearchParams({ xhr, fetch: f }), { mode: 'no-cors' }));
})();`;
let reports = [];
function page(path, query = '') {
  let m = /^\/solid\/([0-9a-f]{6})$/.exec(path);
  if (m) return html('', `<style>html,body{height:100%;background:#${m[1]}}</style>`);
  m = /^\/scrolled\/(\d+)$/.exec(path);
  if (m) {
    scrolledTo.push(Number(m[1]));
    return '';
  }
  m = /^\/bands\/(\d+)(\/report|\/still|\/snap|\/back)?$/.exec(path);
  if (m) {
    const bands = Math.ceil(Number(m[1]) / BAND);
    let body = '';
    for (let i = 0; i < bands; i += 1) {
      body += `<div style="height:${BAND}px;background:${PALETTE[i % PALETTE.length]}"></div>`;
    }
    if (m[2] === '/still') return html(body, '<style>html{overflow:hidden}</style>'); // no scroll bar over the bands
    // Snaps to every seventh band, so a scroll to a tile's top can land past it.
    if (m[2] === '/snap') {
      return html(body, '<style>html{scroll-snap-type:y mandatory}div:nth-child(7n+1){scroll-snap-align:start}</style>');
    }
    // Scrolls itself back to its top at its second and sixth scroll.
    if (m[2] === '/back') {
      return html(`${body}<script>let scrolls = 0;
        addEventListener('scroll', () => { scrolls += 1; if (scrolls === 2 || scrolls === 6) scrollTo(0, 0); });</script>`);
    }
    const report = m[2] ? "addEventListener('scroll', () => fetch(`/scrolled/${Math.round(scrollY)}`));" : '';
    // A page's own scrollTo and JSON must not fool the snapshots.
    return html(`${body}<script>${report}window.scrollTo = () => {}; JSON.stringify = () => '[0,0,0,0]';</script>`);
  }
  if (path === '/busy') {
    // Holds its web process, and with it every snapshot, for ten seconds once /busy-started is asked for.
    return html(`<script>addEventListener('load', () => setTimeout(() => {
      const started = new XMLHttpRequest();
      started.open('GET', '/busy-started', false);
      started.send();
      const end = Date.now() + 10000;
      while (Date.now() < end);
    }))</script>`, '<style>html,body{height:100%;background:#800080}</style>');
  }
  if (path === '/busy-started') {
    busyStarted = true;
    return 'yes';
  }
  if (path === '/probe-built-in') {
    return html(`<script>${probeBuiltIn('/report/tab')}</script>`);
  }
  if (path === '/goto-built-in') {
    return html(`<script>location.href = '${BUILT_IN}'</script>`);
  }
  m = /^\/report\/(\w+)$/.exec(path);
  if (m) {
    reports.push({ from: m[1], ...Object.fromEntries(new URL(`http://x${query}`).searchParams) });
    return 'ok';
  }
  m = /^\/attachment\/([\w.]+)$/.exec(path);
  if (m) return { attachment: m[1], body: `#!/bin/sh\necho ${m[1]}\n` };
  if (path === '/popup') {
    return html('<script>window.open("https://example.com/from-view")</script>',
      '<style>html,body{height:100%;background:#808000}</style>');
  }
  return undefined;
}

let server;
let origin;
let sandbox;
let shell;
let port;
let windowId;

before(async () => {
  server = createServer((req, res) => {
    const { pathname, search } = new URL(req.url, 'http://x');
    const body = page(pathname, search);
    if (body?.attachment) {
      res.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Disposition': `attachment; filename="${body.attachment}"` });
      res.end(body.body);
      return;
    }
    res.writeHead(body ? 200 : 404, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(body ?? 'not found');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  sandbox = makeSandbox();
  // Numbers written with a decimal comma where the machine can make such a
  // locale: the scripts the shell builds must not follow it.
  const locales = join(sandbox.root, 'locales');
  let numeric = {};
  try {
    mkdirSync(locales);
    execFileSync('localedef', ['-i', 'de_DE', '-f', 'UTF-8', join(locales, 'de_DE.UTF-8')], { stdio: 'ignore' });
    numeric = { LOCPATH: locales, LC_ALL: '', LC_NUMERIC: 'de_DE.UTF-8' };
  } catch {
    process.stderr.write('no de_DE locale could be made: numbers as in the C locale\n');
  }
  // "ready" comes from the test, so a "browser" message can go before it.
  shell = await launch(sandbox, { env: { VELLORAN_STANDIN_READY: '0', ...numeric } });
  ({ port } = await standin(sandbox));
});

after(async () => {
  await killSandbox(sandbox);
  sandbox.cleanup();
  server.closeAllConnections();
  server.close();
});

const send = (message) => postText(port, '/control/send', JSON.stringify(message));
const browser = (message) => send({ type: 'browser', ...message });
const url = (path) => `${origin}${path}`;

const browserEvents = async () => (await getJson(port, '/control/events'))
  .filter((e) => e.name === 'vlr-browser').map((e) => e.detail);

// Waits for the events "loading" true and then false at `address` of `id`,
// after the first `seen` events. (WebKit reports a history step as started
// at the address it leaves.)
async function loaded(id, address, seen) {
  return waitFor(async () => {
    const events = (await browserEvents()).slice(seen).filter((e) => e.id === id);
    const start = events.findIndex((e) => e.loading === true);
    return start !== -1 && events.slice(start + 1).some((e) => e.loading === false && e.url === address);
  }, 10000, `${id} to load ${address}`).catch(async (err) => {
    throw new Error(`${err.message}; events ${JSON.stringify((await browserEvents()).slice(seen))}`);
  });
}

// Sends the message and waits for the page's load of `address` in view `id`.
async function andLoad(message, address, id = message.id) {
  const seen = (await browserEvents()).length;
  await browser(message);
  await loaded(id, address, seen);
  await sleep(150); // the first frame after the load
}

let snaps = 0;
// The reply line of one "browser-snap" request, as text and parsed.
async function snap(fields) {
  const requestId = `snap-${(snaps += 1)}`;
  await send({ type: 'browser-snap', requestId, ...fields });
  const line = await waitFor(async () => (await getJson(port, '/control/received'))
    .find((l) => l.includes(`"requestId":"${requestId}"`)), 60000, `the reply to ${requestId}`);
  return { line, reply: JSON.parse(line) };
}

// Where in the main window the colour is: {count, left, top, right, bottom} (right and bottom exclusive).
async function areaOf(colour) {
  const shot = await screenshot(windowId);
  const [r, g, b] = [1, 3, 5].map((i) => parseInt(colour.slice(i, i + 2), 16));
  const area = { count: 0, left: Infinity, top: Infinity, right: -Infinity, bottom: -Infinity };
  for (let y = 0; y < shot.height; y += 1) {
    for (let x = 0; x < shot.width; x += 1) {
      const i = (y * shot.width + x) * 3;
      if (shot.rgb[i] !== r || shot.rgb[i + 1] !== g || shot.rgb[i + 2] !== b) continue;
      area.count += 1;
      area.left = Math.min(area.left, x);
      area.top = Math.min(area.top, y);
      area.right = Math.max(area.right, x + 1);
      area.bottom = Math.max(area.bottom, y + 1);
    }
  }
  return area;
}

// Waits until the colour fills exactly the rectangle (or is nowhere, for null).
async function shownAt(colour, rect) {
  let last;
  try {
    await waitFor(async () => {
      last = await areaOf(colour);
      if (!rect) return last.count === 0;
      return last.count === rect.width * rect.height && last.left === rect.x && last.top === rect.y
        && last.right === rect.x + rect.width && last.bottom === rect.y + rect.height;
    }, 5000, `${colour} at ${JSON.stringify(rect)}`, 100);
  } catch (err) {
    throw new Error(`${err.message}; found ${JSON.stringify(last)}`);
  }
}

const RED = '#ff0000';
const GREEN = '#00ff00';

test('before "ready" nothing is created, and a snapshot without a view gets the error reply', async () => {
  await browser({ action: 'show', id: 'news', url: url('/solid/ff0000'), x: 0, y: 40, width: 800, height: 600 });
  const { line } = await snap({ mode: 'visible' });
  assert.equal(line, `{"error":"Open a page in the Browser tab first.","requestId":"snap-1","type":"browser-snap"}`);
  await send({ type: 'browser-snap' });
  await waitFor(async () => (await getJson(port, '/control/received')).includes(
    '{"error":"Open a page in the Browser tab first.","requestId":null,"type":"browser-snap"}'),
  5000, 'the reply without id');

  await send({ type: 'ready', main: `http://127.0.0.1:${port}/` });
  windowId = await waitForViewable('Velloran', { pid: shell.pid });
  await waitFor(async () => (await getJson(port, '/control/loaded')).length, 10000, 'the main page');
  await sleep(300);
  assert.equal((await areaOf(RED)).count, 0, 'no view');
  assert.deepEqual(await browserEvents(), []);
});

test('"show" puts a view at its rectangle, and the main page hears of its loads', async () => {
  const address = url('/solid/ff0000');
  await andLoad({ action: 'show', id: 'news', url: address, x: 0, y: 40, width: 800, height: 600 }, address);
  await shownAt(RED, { x: 0, y: 40, width: 800, height: 600 });
  const events = (await browserEvents()).filter((e) => e.id === 'news');
  assert.deepEqual(events[0], { id: 'news', loading: true, url: address });
  assert.deepEqual(events.at(-1), { id: 'news', loading: false, url: address });
});

test('hide, show, navigate, back, forward, reload and close act as the table says', async () => {
  const red = url('/solid/ff0000');
  const green = url('/solid/00ff00');
  // Placed first, then hidden; shown again where it was put.
  await browser({ action: 'hide', id: 'news', x: 100, y: 100, width: 400, height: 300 });
  await shownAt(RED, null);
  await browser({ action: 'show', id: 'news' });
  await shownAt(RED, { x: 100, y: 100, width: 400, height: 300 });

  await andLoad({ action: 'navigate', id: 'news', url: green }, green);
  await shownAt(GREEN, { x: 100, y: 100, width: 400, height: 300 });
  // A url that does not parse shows the view and leaves it on its page.
  await browser({ action: 'navigate', id: 'news', url: 'no scheme here' });
  await andLoad({ action: 'back', id: 'news' }, red);
  await shownAt(RED, { x: 100, y: 100, width: 400, height: 300 });
  await andLoad({ action: 'forward', id: 'news' }, green);
  await shownAt(GREEN, { x: 100, y: 100, width: 400, height: 300 });
  await andLoad({ action: 'reload', id: 'news' }, green);

  // Any other action only places the view; sizes below 50 are raised to 50.
  await browser({ action: 'wiggle', id: 'news', x: 200, y: 150, width: 300, height: 200 });
  await shownAt(GREEN, { x: 200, y: 150, width: 300, height: 200 });
  await browser({ action: 'show', id: 'news', x: 300, y: 300, width: 10, height: 0 });
  await shownAt(GREEN, { x: 300, y: 300, width: 50, height: 50 });
  // "x" as a text: no geometry, and for an id without a view, nothing.
  await browser({ action: 'show', id: 'other', url: red, x: '0', y: 0, width: 100, height: 100 });
  await browser({ action: 'reload', id: 'other2', x: 0, y: 0, width: 100, height: 100 });

  await browser({ action: 'close', id: 'news', x: 0, y: 0, width: 900, height: 900 });
  await shownAt(GREEN, null);
  await browser({ action: 'close', id: 'news' });
  await browser({ action: 'back', id: 'news', x: 0, y: 0, width: 100, height: 100 });
  await sleep(300);
  assert.equal((await areaOf(RED)).count, 0, 'nothing was created');
  assert.equal((await areaOf(GREEN)).count, 0, 'nothing was created');
  const ids = new Set((await browserEvents()).map((e) => e.id));
  assert.deepEqual([...ids], ['news']);

  // The id is free again; "Tab #1/é" names the view "Tab1".
  await andLoad({ action: 'show', id: 'Tab #1/é', url: red, x: 10, y: 20, width: 60, height: 70 }, red, 'Tab1');
  await shownAt(RED, { x: 10, y: 20, width: 60, height: 70 });
  assert.ok((await browserEvents()).some((e) => e.id === 'Tab1'));
  await browser({ action: 'close', id: 'Tab1' });
  await shownAt(RED, null);
});

test('a view\'s window.open goes to the desktop\'s browser and opens no window', async () => {
  await browser({ action: 'show', id: 'pop', url: url('/popup'), x: 0, y: 0, width: 200, height: 200 });
  await waitFor(() => sandbox.opened().includes('https://example.com/from-view'), 10000, 'the link in the opener');
  await browser({ action: 'close', id: 'pop' });
});

// Tile i must show the bands from y = i * 800 down, `height` rows of them.
function assertBands(tile, top, height, what) {
  assert.equal(tile.height, height, `${what} height`);
  for (let row = BAND / 2; row < height; row += BAND) {
    assert.equal(pixelAt(tile, 10, row), bandColour(top + row), `${what} row ${row}`);
    assert.equal(pixelAt(tile, tile.width - 10, row), bandColour(top + row), `${what} row ${row}, right`);
  }
}

test('"browser-snap": the visible area, the page count and the whole page in tiles', async () => {
  const blue = url('/solid/0000ff');
  await andLoad({ action: 'show', id: 'snap', url: blue, x: 0, y: 0, width: 640, height: 480 }, blue);
  {
    const { reply } = await snap({ browserId: 'snap' });
    assert.deepEqual(Object.keys(reply), ['images', 'requestId', 'type']);
    assert.equal(reply.images.length, 1);
    const picture = decodePng(Buffer.from(reply.images[0], 'base64'));
    assert.deepEqual([picture.width, picture.height], [640, 480]);
    assert.equal(pixelAt(picture, 320, 240), '#0000ff');
  }

  const bands = url('/bands/5000/report');
  await andLoad({ action: 'navigate', id: 'snap', url: bands, x: 0, y: 0, width: 1000, height: 800 }, bands);
  assert.equal((await snap({ mode: 'measure', browserId: 'snap' })).line,
    `{"pages":7,"requestId":"snap-${snaps}","type":"browser-snap"}`);
  {
    const { reply } = await snap({ mode: 'full_page', browserId: 'snap' });
    assert.equal(reply.images.length, 7);
    const tiles = reply.images.map((data) => decodePng(Buffer.from(data, 'base64')));
    tiles.forEach((tile, i) => assertBands(tile, i * 800, i < 6 ? 800 : 200, `tile ${i}`));
    assert.ok(tiles.every((tile) => tile.width === tiles[0].width && tile.width > 900));
    // The page is left where it stood, at its top.
    await waitFor(() => scrolledTo.length > 1 && scrolledTo.at(-1) === 0, 5000, 'the page back at its top')
      .catch((err) => { throw new Error(`${err.message}; scrolled to ${scrolledTo}`); });
  }
  {
    // Two at once on the same view, with a picture of the visible area between: each gets its own right tiles.
    const [first, visible, second] = await Promise.all([
      snap({ mode: 'full_page', browserId: 'snap' }), snap({ browserId: 'snap' }), snap({ mode: 'x', browserId: 'snap' })]);
    for (const [what, { reply }] of [['first', first], ['second', second]]) {
      assert.equal(reply.images.length, 7, what);
      reply.images.map((data) => decodePng(Buffer.from(data, 'base64')))
        .forEach((tile, i) => assertBands(tile, i * 800, i < 6 ? 800 : 200, `${what} tile ${i}`));
    }
    assertBands(decodePng(Buffer.from(visible.reply.images[0], 'base64')), 0, 800, 'the visible area');
  }

  const long = url('/bands/60000');
  await andLoad({ action: 'navigate', id: 'snap', url: long }, long);
  assert.equal((await snap({ mode: 'measure' })).reply.pages, 75);
  const started = Date.now();
  const { reply } = await snap({ mode: 'Visible' }); // not "visible": the whole page
  assert.equal(reply.images.length, 40);
  const last = decodePng(Buffer.from(reply.images[39], 'base64'));
  assertBands(last, 39 * 800, 800, 'tile 39');
  process.stderr.write(`40 tiles in ${Date.now() - started} ms\n`);

  // Closed while its tiles are taken: one error reply, and the view is gone.
  await send({ type: 'browser-snap', requestId: 'cut', mode: 'full_page', browserId: 'snap' });
  await browser({ action: 'close', id: 'snap' });
  const answers = async () => (await getJson(port, '/control/received')).filter((l) => l.includes('"requestId":"cut"'));
  await waitFor(async () => (await answers()).length, 10000, 'the reply to the cut snapshot');
  await sleep(500);
  const cut = (await answers()).map((l) => JSON.parse(l));
  assert.equal(cut.length, 1);
  assert.deepEqual(Object.keys(cut[0]), ['error', 'requestId', 'type']);
  assert.equal((await snap({ browserId: 'snap' })).reply.error, 'Open a page in the Browser tab first.');
  assert.equal(shell.exitCode, null);
});

test('snapshots waiting on a view that is closed each get an error reply, and the shell lives', async () => {
  const busy = url('/busy');
  await andLoad({ action: 'show', id: 'busy', url: busy, x: 0, y: 0, width: 300, height: 200 }, busy);
  await waitFor(() => busyStarted, 10000, 'the page to hold its process');
  const flood = 50000;
  let lines = '';
  for (let i = 0; i < flood; i += 1) {
    lines += `${JSON.stringify({ type: 'browser-snap', requestId: `flood-${i}`, mode: 'visible', browserId: 'busy' })}\n`;
  }
  await postText(port, '/control/write', lines);
  await browser({ action: 'close', id: 'busy' });
  const replies = async () => (await getJson(port, '/control/received-meta'))
    .filter((m) => m.tail.includes('"requestId":"flood-'));
  await waitFor(async () => (await replies()).length >= flood, 60000, `${flood} replies`, 200).catch((err) => {
    throw new Error(`${err.message}; the shell ended with ${shell.exitCode ?? shell.signalCode}`);
  });
  const answered = await replies();
  assert.equal(answered.length, flood);
  assert.ok(answered.every((m) => m.length === m.tail.length && m.tail.startsWith('{"error":"')), 'every reply an error');
  const ids = new Set(answered.map((m) => /"requestId":"(flood-\d+)"/.exec(m.tail)[1]));
  assert.equal(ids.size, flood, 'one reply each');
  assert.equal(shell.exitCode, null);
  assert.equal((await snap({ browserId: 'busy' })).reply.error, 'Open a page in the Browser tab first.');
});

// Pixels within a small distance of the built-in page's gold text colour,
// in a picture of `channels` bytes a pixel.
function goldPixels(samples, channels) {
  let count = 0;
  for (let i = 0; i + 2 < samples.length; i += channels) {
    if (Math.abs(samples[i] - 0xc9) + Math.abs(samples[i + 1] - 0xa8) + Math.abs(samples[i + 2] - 0x6a) < 40) count += 1;
  }
  return count;
}

test('the built-in page is served only to a main view that opens with it', async (t) => {
  // A tab page can read nothing of it, nor can the main page of the service.
  const probe = url('/probe-built-in');
  await andLoad({ action: 'show', id: 'probe', url: probe, x: 0, y: 0, width: 300, height: 200 }, probe);
  await postText(port, '/control/page-command', probeBuiltIn(`${origin}/report/main`));
  for (const from of ['tab', 'main']) {
    const report = await waitFor(() => reports.find((r) => r.from === from), 10000, `the ${from} page's report`);
    assert.deepEqual(report, { from, xhr: 'refused', fetch: 'refused' });
  }
  // Nor can a tab view show it, whether the service or the page navigates there.
  for (const address of [BUILT_IN, url('/goto-built-in')]) {
    await andLoad({ action: 'navigate', id: 'probe', url: address }, BUILT_IN);
    const { reply } = await snap({ browserId: 'probe' });
    const picture = decodePng(Buffer.from(reply.images[0], 'base64'));
    assert.equal(goldPixels(picture.pixels, picture.channels), 0, `no built-in page after ${address}`);
  }
  await browser({ action: 'close', id: 'probe' });

  // A main view whose first address is the built-in page shows it.
  const own = sandboxFor(t);
  const second = await launch(own, { env: { VELLORAN_STANDIN_MAIN: BUILT_IN } });
  // Its window shown, as for any start; then the page drawn in it.
  const id = await waitForViewable('Velloran', { pid: second.pid });
  await waitFor(async () => {
    await tool('xdotool', 'windowraise', id); // above the first shell's window
    return goldPixels((await screenshot(id)).rgb, 3) > 20;
  }, 10000, 'the built-in page\'s text in the second shell');
});

// Every file under the folder whose name has `word` in it.
const filesNamed = (folder, word) => readdirSync(folder, { recursive: true })
  .filter((name) => name.includes(word)).map((name) => join(folder, name));

test('a tab page\'s download asks where to save it: nothing when cancelled, the file in Downloads when saved', async () => {
  const attachment = url('/attachment/evil.sh');
  const start = url('/solid/00ff00');
  await andLoad({ action: 'show', id: 'dl', url: start, x: 0, y: 0, width: 300, height: 200 }, start);
  for (const answer of ['Escape', 'Return']) {
    await browser({ action: 'navigate', id: 'dl', url: attachment });
    const dialog = await waitForViewable('Save As', { timeoutMs: 10000 });
    await focus(dialog);
    await pressKeys(answer);
    await waitFor(async () => !(await isViewable(dialog)), 5000, 'the dialog to close');
    if (answer === 'Escape') assert.deepEqual(filesNamed(sandbox.home, 'evil'), [], 'nothing saved');
  }
  const saved = join(sandbox.home, 'Downloads', 'evil.sh');
  await waitFor(() => existsSync(saved) && readFileSync(saved, 'utf8') === '#!/bin/sh\necho evil.sh\n', 10000, saved);
  assert.deepEqual(filesNamed(sandbox.home, 'evil'), [saved]);
  await browser({ action: 'close', id: 'dl' });
});

test('views are cut at the window\'s edges: past the bottom, past the right, before the left', async () => {
  const { width: W, height: H } = await screenshot(windowId);
  const bands = url('/bands/2000/still');
  const BLUE = '#0000ff';
  await andLoad({ action: 'show', id: 'place', url: bands, x: 0, y: 0, width: 300, height: 300 }, bands);
  const cases = [
    // Its left 100 columns cut off, not drawn from the window's edge.
    { x: -100, y: 0, width: 300, height: 200, shows: [[RED, 0, 0, 200, 100], [GREEN, 0, 100, 200, 100]] },
    // Past the bottom edge: its top rows, from where it was put.
    { x: 0, y: H - 300, width: 600, height: 800,
      shows: [[RED, 0, H - 300, 600, 100], [GREEN, 0, H - 200, 600, 100], [BLUE, 0, H - 100, 600, 100]] },
    { x: 10, y: H - 194, width: 300, height: 300, shows: [[RED, 10, H - 194, 300, 100], [GREEN, 10, H - 94, 300, 94]] },
    // Past the bottom and the right edges at once.
    { x: W - 66, y: H - 94, width: 300, height: 300, shows: [[RED, W - 66, H - 94, 66, 94], [GREEN]] },
  ];
  for (const { shows, ...rect } of cases) {
    await browser({ action: 'show', id: 'place', ...rect });
    for (const [colour, x, y, width, height] of shows) {
      await shownAt(colour, x === undefined ? null : { x, y, width, height });
    }
  }
  await browser({ action: 'close', id: 'place' });
});

test('views above the window\'s top edge are cut there, made there or moved there', async () => {
  const { height: H } = await screenshot(windowId);
  const bands = url('/bands/2000/still');
  const BLUE = '#0000ff';
  try {
    // Its rows 50–199 and columns 100–299 at the window's corner, in full.
    await andLoad({ action: 'show', id: 'above', url: bands, x: -100, y: -50, width: 300, height: 200 }, bands);
    await shownAt(RED, { x: 0, y: 0, width: 200, height: 50 });
    await shownAt(GREEN, { x: 0, y: 50, width: 200, height: 100 });
    await shownAt(BLUE, null);
    const cases = [
      // Its rows 150–299.
      { x: 20, y: -150, width: 300, height: 300, shows: [[RED], [GREEN, 20, 0, 300, 50], [BLUE, 20, 50, 300, 100]] },
      // Back to where it was made.
      { x: -100, y: -50, width: 300, height: 200, shows: [[RED, 0, 0, 200, 50], [GREEN, 0, 50, 200, 100], [BLUE]] },
    ];
    for (const { shows, ...rect } of cases) {
      await browser({ action: 'show', id: 'above', ...rect });
      for (const [colour, x, y, width, height] of shows) {
        await shownAt(colour, x === undefined ? null : { x, y, width, height });
      }
    }
    await browser({ action: 'close', id: 'above' });
    // Cut at the top and the bottom at once: every row of the window is drawn.
    const solid = url('/solid/ff00ff');
    await andLoad({ action: 'show', id: 'tall', url: solid, x: 30, y: -250, width: 300, height: H + 500 }, solid);
    await shownAt('#ff00ff', { x: 30, y: 0, width: 300, height: H });
  } finally {
    await browser({ action: 'close', id: 'above' });
    await browser({ action: 'close', id: 'tall' });
  }
});

// Resident memory of every process of the sandbox, in MiB.
function residentMiB() {
  let kib = 0;
  for (const pid of sandboxProcesses(sandbox)) {
    try {
      kib += Number(/^VmRSS:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, 'latin1'))?.[1] ?? 0);
    } catch {
      // gone meanwhile
    }
  }
  return kib / 1024;
}

test('a view of 1e9 by 1e9 is cut to the window: its memory stays bounded and every request is answered', async () => {
  const before = residentMiB();
  const { width, height } = await screenshot(windowId);
  const red = url('/solid/ff0000');
  await andLoad({ action: 'show', id: 'huge', url: red, x: 0, y: 0, width: 1e9, height: 1e9 }, red);
  await shownAt(RED, { x: 0, y: 0, width, height });
  assert.equal((await snap({ mode: 'measure', browserId: 'huge' })).reply.pages, 1);
  const { reply } = await snap({ browserId: 'huge' });
  const picture = decodePng(Buffer.from(reply.images[0], 'base64'));
  assert.deepEqual([picture.width, picture.height], [width, height]);
  const grown = residentMiB() - before;
  assert.ok(grown < 400, `the processes grew by ${grown.toFixed(0)} MiB`);
  await browser({ action: 'close', id: 'huge' });
  await shownAt(RED, null);
});

test('at GDK_SCALE=2 "full_page" tiles come at the device resolution of "visible"', async (t) => {
  const own = sandboxFor(t);
  await launch(own, { env: { GDK_SCALE: '2' } });
  const { port: port2 } = await standin(own);
  const send2 = (message) => postText(port2, '/control/send', JSON.stringify(message));
  const bands = url('/bands/1000/still');
  await waitFor(async () => (await getJson(port2, '/control/loaded')).length, 20000, 'the main page at scale 2');
  await send2({ type: 'browser', action: 'show', id: 'hi', url: bands, x: 0, y: 0, width: 400, height: 300 });
  await waitFor(async () => (await getJson(port2, '/control/events')).some((e) => e.name === 'vlr-browser'
    && e.detail.loading === false && e.detail.url === bands), 20000, 'the page at scale 2');
  const reply2 = async (mode, requestId) => {
    await send2({ type: 'browser-snap', requestId, mode, browserId: 'hi' });
    const line = await waitFor(async () => (await getJson(port2, '/control/received'))
      .find((l) => l.includes(`"requestId":"${requestId}"`)), 30000, `the reply to ${requestId}`);
    return JSON.parse(line).images.map((data) => decodePng(Buffer.from(data, 'base64')));
  };
  const [visible] = await reply2('visible', 'hi-visible');
  assert.deepEqual([visible.width, visible.height], [800, 600]);
  const tiles = await reply2('full_page', 'hi-tiles');
  assert.deepEqual(tiles.map((tile) => [tile.width, tile.height]), [[800, 600], [800, 600], [800, 600], [800, 200]]);
  tiles.forEach((tile, i) => {
    for (let row = BAND / 2; row < tile.height / 2; row += BAND) {
      assert.equal(pixelAt(tile, 20, row * 2), bandColour(i * 300 + row), `tile ${i} row ${row}`);
    }
  });
});

test('"full_page" tiles are whole on pages that snap, that scroll back, and in a view resized meanwhile', async () => {
  const tilesOf = async (reply) => reply.images.map((data) => decodePng(Buffer.from(data, 'base64')));
  for (const kind of ['snap', 'back']) {
    const page = url(`/bands/7200/${kind}`);
    await andLoad({ action: 'show', id: 'odd', url: page, x: 0, y: 0, width: 1000, height: 800 }, page);
    const tiles = await tilesOf((await snap({ mode: 'full_page', browserId: 'odd' })).reply);
    assert.equal(tiles.length, 9, kind);
    tiles.forEach((tile, i) => assertBands(tile, i * 800, 800, `${kind} tile ${i}`));
  }
  // Made smaller while its tiles are taken: each tile takes more snapshots, and none is left with a hole.
  const bands = url('/bands/5000');
  await andLoad({ action: 'navigate', id: 'odd', url: bands, x: 0, y: 0, width: 1000, height: 800 }, bands);
  const requestId = 'resized';
  await send({ type: 'browser-snap', requestId, mode: 'full_page', browserId: 'odd' });
  await browser({ action: 'show', id: 'odd', x: 0, y: 0, width: 600, height: 300 });
  const line = await waitFor(async () => (await getJson(port, '/control/received'))
    .find((l) => l.includes(`"requestId":"${requestId}"`)), 60000, 'the reply to the resized capture');
  const tiles = await tilesOf(JSON.parse(line));
  assert.equal(tiles.length, 7);
  tiles.forEach((tile, i) => {
    assert.equal(tile.width, tiles[0].width, `tile ${i} width`);
    for (let row = BAND / 2; row < tile.height; row += BAND) {
      for (const x of [10, 300, 590]) { // the page is 600 wide once the view is
        assert.equal(pixelAt(tile, x, row), bandColour(i * 800 + row), `resized tile ${i} row ${row} x ${x}`);
      }
    }
  });

  // The page is scrolled back once, after the last tile.
  const report = url('/bands/5000/report');
  await andLoad({ action: 'navigate', id: 'odd', url: report, x: 0, y: 0, width: 1000, height: 800 }, report);
  scrolledTo = [];
  assert.equal((await snap({ mode: 'full_page', browserId: 'odd' })).reply.images.length, 7);
  await waitFor(() => scrolledTo.at(-1) === 0, 5000, 'the page back at its top')
    .catch((err) => { throw new Error(`${err.message}; scrolled to ${scrolledTo}`); });
  // Scrolls that fall in one frame of the page give it one scroll event, so
  // a tile's top may be missing; but the page never stands at its top again
  // before the last tile: the tops rise, then 0 comes once.
  const tops = [800, 1600, 2400, 3200, 4000, 4200]; // 4200: as far as it goes
  const before = scrolledTo.slice(0, -1);
  assert.ok(before.length > 0 && before.every((y, i) => tops.includes(y) && (i === 0 || y > before[i - 1])),
    `scrolled to ${scrolledTo}`);
  await browser({ action: 'close', id: 'odd' });
});
