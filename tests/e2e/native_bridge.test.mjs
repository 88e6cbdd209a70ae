// A page talks only to the service: the main view offers it no channel into
// the shell. WebKit's script message handlers (window.webkit.messageHandlers)
// are the one such channel a WebKitGTK page has, and none is registered; the
// names other web views use for theirs lead nowhere either. Whatever the
// page tries, the shell sends the service no line.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { openShell } from './lib/desktop.mjs';
import { getJson, killSandbox, makeSandbox, waitFor } from './lib/shell.mjs';
import { postText } from './lib/standin.mjs';

let sandbox;
let shell;
let port;

before(async () => {
  sandbox = makeSandbox();
  ({ shell, port } = await openShell(sandbox));
});

after(async () => {
  await killSandbox(sandbox);
  sandbox.cleanup();
});

// Runs `probe` (the body of an async function) in the main page and gives
// back what it returned, or the name of what it threw.
let asked = 0;
async function inPage(probe) {
  const name = `probe-${(asked += 1)}`;
  await postText(port, '/control/page-command', `(async () => { ${probe} })().then(
    (value) => post('/events', { name: ${JSON.stringify(name)}, detail: { value: String(value) } }),
    (error) => post('/events', { name: ${JSON.stringify(name)}, detail: { thrown: error.name } }))`);
  const answer = await waitFor(async () => (await getJson(port, '/control/events')).find((e) => e.name === name),
    10000, `the page's answer to ${name}`);
  return answer.detail;
}

test('the page finds no message handler of WebKit, and posting to one throws', async () => {
  assert.deepEqual(await inPage('return typeof window.webkit'), { value: 'undefined' });
  assert.deepEqual(await inPage('return typeof webkit'), { value: 'undefined' });
  for (const handler of ['external', 'ipc', 'velloran', 'native']) {
    assert.deepEqual(await inPage(`window.webkit.messageHandlers.${handler}.postMessage("{}")`),
      { thrown: 'TypeError' }, handler);
  }
});

test('the names of other web views\' channels lead nowhere', async () => {
  const cases = [
    ['window.chrome?.webview', 'undefined'],
    ['window.chrome?.webview?.hostObjects', 'undefined'],
    ['window.external?.invoke', 'undefined'],
    ['window.external?.notify', 'undefined'],
    ['window.ipc', 'undefined'],
  ];
  for (const [expression, type] of cases) {
    assert.deepEqual(await inPage(`return typeof (${expression})`), { value: type }, expression);
  }
  assert.deepEqual(await inPage('window.chrome.webview.postMessage("{}")'), { thrown: 'TypeError' });
});

test('whatever the page tries, the shell sends the service nothing', async () => {
  const before = (await getJson(port, '/control/received')).length;
  await inPage(`
    for (const name of ['external', 'ipc', 'velloran', 'native']) {
      try { window.webkit.messageHandlers[name].postMessage('{"type":"quit"}'); } catch {}
    }
    try { window.chrome.webview.postMessage('{"type":"quit"}'); } catch {}
    try { window.external.invoke('{"type":"quit"}'); } catch {}
    try { await fetch('velloran://localhost/quit', { method: 'POST', body: '{}' }); } catch {}
    return 'tried'`);
  // A line the page caused would come before the answer to a request sent after it.
  await postText(port, '/control/send', JSON.stringify({ type: 'clipboard-files', requestId: 'after' }));
  const lines = await waitFor(async () => {
    const got = (await getJson(port, '/control/received')).slice(before);
    return got.some((line) => line.includes('"requestId":"after"')) && got;
  }, 10000, 'the answer to the request sent after');
  assert.equal(lines.length, 1, lines.join('\n'));
  assert.match(lines[0], /"type":"clipboard-files"/);
});
