// Links that would open a window of their own, and "open-url" requests: an
// http(s) link with a host goes to the desktop's browser (the sandbox's
// recording xdg-open) in its normalised form, anything else nowhere, and no
// window of the shell opens. A browser that cannot be started gets a box.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import {
  dismissBox, isViewable, launch, openShell, viewableTopLevels, waitForViewable,
} from './lib/desktop.mjs';
import { getJson, killSandbox, makeSandbox, sleep, standin, waitFor } from './lib/shell.mjs';
import { postText } from './lib/standin.mjs';

let sandbox;
let shell;
let port;
let windowsBefore;

before(async () => {
  sandbox = makeSandbox();
  ({ shell, port } = await openShell(sandbox));
  windowsBefore = await viewableTopLevels();
});

after(async () => {
  await killSandbox(sandbox);
  sandbox.cleanup();
});

const inPage = (script) => postText(port, '/control/page-command', script);
const openUrl = (url) => postText(port, '/control/send', JSON.stringify({ type: 'open-url', url }));

// Hands the links over, then a last one that does open; the browser's log
// must then hold exactly `expected` and the last link. Each link gets a
// worker of its own, so the ones that open are compared as a set.
let round = 0;
async function expectOpened(handOver, expected) {
  const logged = sandbox.opened().length;
  const sentinel = `https://sentinel.example/${(round += 1)}`;
  await handOver();
  await openUrl(sentinel);
  await waitFor(() => {
    const lines = sandbox.opened().slice(logged);
    return lines.length >= expected.length + 1 && lines.includes(sentinel);
  }, 10000, `${expected.length + 1} links in the browser's log`);
  await sleep(200); // a late extra one would show now: the sentinel's worker waits for no other
  assert.deepEqual(sandbox.opened().slice(logged).sort(), [...expected, sentinel].sort());
}

async function sameWindowsAndPage() {
  assert.deepEqual(await viewableTopLevels(), windowsBefore, 'no window opened');
  const answers = async () => (await getJson(port, '/control/events')).filter((e) => e.name === 'where');
  const asked = (await answers()).length;
  await inPage('post("/events", {name: "where", detail: location.href})');
  const where = await waitFor(async () => (await answers())[asked], 5000, 'the page to say where it is');
  assert.equal(where.detail, `http://127.0.0.1:${port}/`, 'the page stayed where it was');
  assert.equal((await getJson(port, '/control/loaded')).length, 1, 'the page did not load again');
}

test('window.open with a web link opens no window and hands the normalised link to xdg-open', async () => {
  await expectOpened(() => inPage('window.open("https://example.com/a")'), ['https://example.com/a']);
  await expectOpened(() => inPage('window.open("HTTP://Example.COM:80/b c?q=1#f", "_blank", "width=300")'),
    ['http://example.com/b%20c?q=1#f']);
  await sameWindowsAndPage();
});

test('a link with a target of a new window goes to the browser too', async () => {
  await expectOpened(() => inPage(`{
    const a = document.createElement('a');
    a.href = 'https://Example.com/target'; a.target = '_blank';
    document.body.append(a); a.click(); a.remove();
  }`), ['https://example.com/target']);
  await sameWindowsAndPage();
});

test('window.open with a link that is no web link hands nothing', async () => {
  await expectOpened(() => inPage(`
    for (const url of ['mailto:a@b.c', 'about:blank', 'file:///etc/passwd', 'data:text/html,x', 'ftp://example.com/']) {
      window.open(url);
    }`), []);
  await sameWindowsAndPage();
});

test('"open-url" hands web links over normalised and drops the rest', async () => {
  await expectOpened(async () => {
    await openUrl('HTTPS://Example.COM/b');
    await openUrl('http://[::1]:8080/x');
  }, ['https://example.com/b', 'http://[::1]:8080/x']);
  await expectOpened(async () => {
    for (const url of ['mailto:a@b.c', 'example.com', 'file:///etc/passwd', 'javascript:alert(1)', 'https://', '']) {
      await openUrl(url);
    }
    await postText(port, '/control/send', '{"type":"open-url","url":42}');
  }, []);
  assert.deepEqual(await viewableTopLevels(), windowsBefore, 'no window or box opened');
  assert.equal(shell.exitCode, null);
});

test('an xdg-open that fails gives the box "Could not open your browser"', async (t) => {
  const failing = makeSandbox();
  t.after(async () => {
    await killSandbox(failing);
    failing.cleanup();
  });
  const failingShell = await launch(failing, { env: { XDG_OPEN_EXIT: '4' } });
  const { port: failingPort } = await standin(failing);
  const main = await waitForViewable('Velloran', { pid: failingShell.pid });

  await postText(failingPort, '/control/send', '{"type":"open-url","url":"https://example.com/c"}');
  const box = await waitForViewable('Could not open your browser', { pid: failingShell.pid });
  assert.deepEqual(failing.opened(), ['https://example.com/c']);
  await dismissBox('Could not open your browser', { pid: failingShell.pid });
  await waitFor(async () => !(await isViewable(box)), 5000, 'the box to close');

  // From the page as well; the window asked for is still refused.
  await postText(failingPort, '/control/page-command', 'window.open("https://example.com/d")');
  await dismissBox('Could not open your browser', { pid: failingShell.pid });
  assert.deepEqual(failing.opened(), ['https://example.com/c', 'https://example.com/d']);
  assert.ok(await isViewable(main));
  assert.equal(failingShell.exitCode, null, 'the shell runs on');
});
