// velloran.exe under Wine with its web view, against the tests' own
// WebView2Loader.dll (Wine has no WebView2 runtime): what the shell asks of
// the runtime is read back from the double's record of every call, its
// controllers' child windows are inspected with Win32 calls, and the double
// raises navigation, new-window and download events when the test asks. It
// checks the shell's side of the contract only. The stand-in service writes
// the test's requests to the shell. Runs when VELLORAN_WIN32_BUILD_DIR names
// a Windows build with the web view.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import {
  appendFileSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { dismissBox, windowsNamed, isViewable } from './lib/desktop.mjs';
import { exitOf } from './lib/shell.mjs';
import { repoRoot, waitFor } from './lib/standin.mjs';
import { killAll, localData } from './lib/wine.mjs';

const buildDir = process.env.VELLORAN_WIN32_BUILD_DIR;
const double = buildDir && join(buildDir, 'tests', 'WebView2Loader.dll');
// The build has the web view when it was configured with the SDK (a double
// left from an earlier configuration does not count).
const withWebView = () => {
  const cache = join(buildDir, 'CMakeCache.txt');
  return existsSync(cache) && /^VELLORAN_WEBVIEW2_INCLUDE_DIR:PATH=.+$/m.test(readFileSync(cache, 'utf8')) &&
    existsSync(double);
};
const skip = !buildDir ? 'VELLORAN_WIN32_BUILD_DIR names no Windows build'
  : !withWebView() ? 'the Windows build has no web view (it was configured without the WebView2 SDK)' : false;
const prefix = buildDir && join(buildDir, 'wineprefix');
const windows = (path) => `Z:${path.replaceAll('/', '\\')}`;
const mainUrl = 'http://127.0.0.1:9/app/';

// A packaged layout with the stand-in as runtime\node.exe and the double as the loader.
function makeInstall({ loader = true } = {}) {
  const root = mkdtempSync(join(tmpdir(), 'velloran-wv-'));
  mkdirSync(join(root, 'runtime'));
  mkdirSync(join(root, 'harness'));
  copyFileSync(join(buildDir, 'velloran.exe'), join(root, 'velloran.exe'));
  copyFileSync(join(buildDir, 'tests', 'velloran_win32_service.exe'), join(root, 'runtime', 'node.exe'));
  if (loader) copyFileSync(double, join(root, 'WebView2Loader.dll'));
  const files = {
    calls: join(root, 'calls.log'),
    commands: join(root, 'commands.txt'),
    requests: join(root, 'requests.txt'),
    devtools: join(root, 'devtools.txt'),
  };
  writeFileSync(files.commands, '');
  writeFileSync(files.requests, '');
  return { root, ...files };
}

const started = new Set();

function startExe(install, args = ['--folder', windows(join(install.root, 'harness'))], env = {}) {
  const child = spawn(join(repoRoot, 'scripts', 'wine_run.sh'), ['--prefix', prefix, join(install.root, 'velloran.exe'), ...args], {
    env: {
      ...process.env,
      VELLORAN_WEBVIEW2_DOUBLE_LOG: windows(install.calls),
      VELLORAN_WEBVIEW2_DOUBLE_COMMANDS: windows(install.commands),
      VELLORAN_WEBVIEW2_DOUBLE_DEVTOOLS: windows(install.devtools),
      VELLORAN_STANDIN_REQUESTS: windows(install.requests),
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.stderrText = '';
  child.stdout.resume();
  child.stderr.on('data', (d) => (child.stderrText += d));
  child.on('error', (error) => (child.stderrText += String(error)));
  child.result = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  started.add(child);
  return child;
}

const request = (install, object) => appendFileSync(install.requests, `${JSON.stringify(object)}\n`);
const command = (install, ...fields) => appendFileSync(install.commands, `${fields.join('\t')}\n`);

function calls(install) {
  if (!existsSync(install.calls)) return [];
  return readFileSync(install.calls, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
}

const argsOf = (install, object, call) =>
  calls(install).filter((c) => c.object === object && c.call === call).map((c) => c.args);

const serviceLog = (data) => {
  const file = join(data.folder, 'logs', 'service.log');
  return existsSync(file) ? readFileSync(file, 'utf8') : '';
};

// The page events the shell dispatched into the main view, as {name, detail}.
function pageEvents(install) {
  const events = [];
  for (const [script] of argsOf(install, 'webview#0', 'ExecuteScript')) {
    const match = /^window\.dispatchEvent\(new CustomEvent\('([^']+)',\{detail:(.*)\}\)\)$/s.exec(script);
    if (match) events.push({ name: match[1], detail: JSON.parse(match[2]), script });
  }
  return events;
}

const waitForCall = (install, object, call, what = `${object} ${call}`) =>
  waitFor(() => argsOf(install, object, call).length > 0 && argsOf(install, object, call), 30000, what, 50);

// Starts the shell and opens its window on "ready".
async function openWindow(install, env = {}) {
  const shell = startExe(install, undefined, env);
  request(install, { type: 'ready', main: mainUrl });
  await waitForCall(install, 'webview#0', 'Navigate', 'the main view to navigate');
  return shell;
}

async function quit(install, shell) {
  const later = startExe(install, ['--quit']);
  assert.deepEqual(await exitOf(later, 30000), { code: 0, signal: null }, later.stderrText);
  assert.deepEqual(await exitOf(shell, 30000), { code: 0, signal: null }, shell.stderrText);
}

function noFaults(install) {
  for (const c of calls(install)) {
    assert.notEqual(c.call, 'over-release', `${c.object} released once too often`);
    assert.notEqual(c.call, 'unimplemented', `${c.object} method ${c.args[0]} is not the shell's to call`);
  }
}

test('the main window opens on "ready" with its settings, script, colour and address; close hides it, a later launch shows it',
  { skip }, async () => {
    const install = makeInstall();
    const data = localData(prefix);
    try {
      const shell = await openWindow(install);
      // Shown last, once its hooks are in place.
      const [id] = await waitFor(() => windowsNamed('Velloran'), 30000, 'the main window');
      await waitFor(() => isViewable(id), 10000, 'the main window shown');
      assert.deepEqual(argsOf(install, 'webview#0', 'Navigate'), [[mainUrl]]);
      assert.deepEqual(argsOf(install, 'loader', 'CreateCoreWebView2EnvironmentWithOptions'),
        [['(null)', `${data.windowsPath}\\EBWebView`, '(null)']]);
      for (const setting of ['put_IsWebMessageEnabled', 'put_AreHostObjectsAllowed', 'put_AreDevToolsEnabled',
        'put_IsZoomControlEnabled']) {
        assert.deepEqual(argsOf(install, 'settings#0', setting), [['false']], setting);
      }
      assert.deepEqual(argsOf(install, 'controller#0', 'put_DefaultBackgroundColor'), [['13,22,36,255']]);
      assert.deepEqual(argsOf(install, 'controller#0', 'put_AllowExternalDrop'), [['false']]);
      // The first edition has no init script.
      assert.deepEqual(argsOf(install, 'webview#0', 'AddScriptToExecuteOnDocumentCreated'), []);
      assert.deepEqual(argsOf(install, 'webview#0', 'AddWebResourceRequestedFilter'),
        [['http://velloran.localhost/*', '0']]);

      // A drop target on the web view's own window.
      command(install, 'inspect', '0');
      const [inspected] = await waitForCall(install, 'webview#0', 'inspect');
      assert.equal(inspected[0], 'visible');
      assert.equal(inspected[3], 'drop target');

      request(install, { type: 'title', title: 'Velloran \u2014 notes' });
      await waitFor(() => windowsNamed('Velloran \u2014 notes'), 10000, 'the new title');

      // A close request hides the window; the service runs on.
      const [titled] = await windowsNamed('Velloran \u2014 notes');
      const close = spawn(join(process.env.VELLORAN_BUILD_DIR ?? join(repoRoot, 'build'), 'tests', 'wm_close'), [titled],
        { stdio: 'ignore' });
      close.on('error', () => {});
      await waitFor(async () => !(await isViewable(titled)), 10000, 'the window hidden');
      assert.equal(shell.exitCode, null);
      // A later launch brings it back.
      const later = startExe(install);
      assert.deepEqual(await exitOf(later, 30000), { code: 0, signal: null }, later.stderrText);
      await waitFor(() => isViewable(titled), 10000, 'the window shown again');

      await quit(install, shell);
      assert.match(serviceLog(data), /^stand-in: received quit$/m);
      noFaults(install);
    } finally {
      killAll(started);
      rmSync(install.root, { recursive: true, force: true });
    }
  });

test('page events, new windows denied, drag-out and export downloads', { skip }, async () => {
  const install = makeInstall();
  const data = localData(prefix);
  try {
    const shell = await openWindow(install);
    await waitForCall(install, 'webview#0', 'add_DownloadStarting', 'the download hook');

    // A drag of a missing file answers through a page event, as the page hears it.
    request(install, { type: 'drag-files', paths: ['C:\\no\\such\\file.txt'] });
    const drag = await waitFor(() => pageEvents(install).find((e) => e.name === 'vlr-native-drag-result'), 30000,
      'the drag result');
    assert.equal(drag.detail.dropped, false);
    assert.match(drag.detail.error, /\(os error [23]\)$/);
    assert.match(drag.script, /^window\.dispatchEvent\(new CustomEvent\('vlr-native-drag-result',\{detail:\{"dropped":false,"error":"/);

    // A new window is never opened: handled, its deferral completed, its references given back.
    command(install, 'new-window', '0', 'mailto:someone@example.com');
    await waitForCall(install, 'webview#0/new-window', 'raised');
    assert.deepEqual(argsOf(install, 'webview#0/new-window', 'put_Handled'), [['true']]);
    assert.deepEqual(argsOf(install, 'webview#0/new-window', 'put_NewWindow'), []);
    assert.equal(argsOf(install, 'webview#0/new-window/deferral', 'Complete').length, 1);
    await waitForCall(install, 'webview#0/new-window', 'released');

    // A CSV export: into a dated folder under the exports, silently, and the page hears of it.
    command(install, 'download', '0', 'C:\\users\\me\\Downloads\\report.CSV', 'a,b;1,2');
    const [csv] = await waitForCall(install, 'webview#0/download-starting', 'raised');
    assert.equal(csv[0], 'handled');
    const exports = `${data.windowsPath}\\state\\attachments\\exports\\`;
    assert.ok(csv[1].startsWith(exports), csv[1]);
    assert.match(csv[1].slice(exports.length), /^\d{4}-\d{2}-\d{2}\\\d{6}-\d+\\report\.CSV$/);
    command(install, 'download-state', csv[2].split('#')[1], '2');
    const saved = await waitFor(() => pageEvents(install).find((e) => e.name === 'vlr-download'), 30000, 'vlr-download');
    assert.deepEqual(saved.detail, { name: 'report.CSV', path: csv[1] });
    const unix = join(data.folder, ...csv[1].slice(`${data.windowsPath}\\`.length).split('\\'));
    assert.equal(readFileSync(unix, 'utf8'), 'a,b;1,2');

    // A picture is the web view's own download.
    command(install, 'download', '0', 'C:\\users\\me\\Downloads\\photo.png', 'png');
    await waitFor(() => argsOf(install, 'webview#0/download-starting', 'raised').length === 2, 30000, 'the png');
    const png = argsOf(install, 'webview#0/download-starting', 'raised')[1];
    assert.deepEqual(png.slice(0, 2), ['not handled', 'C:\\users\\me\\Downloads\\photo.png']);

    // An export that does not finish is reported.
    command(install, 'download', '0', 'C:\\users\\me\\Downloads\\data.json', '{}');
    await waitFor(() => argsOf(install, 'webview#0/download-starting', 'raised').length === 3, 30000, 'the json');
    const json = argsOf(install, 'webview#0/download-starting', 'raised')[2];
    command(install, 'download-state', json[2].split('#')[1], '1');
    const failed = await waitFor(() => pageEvents(install).find((e) => e.name === 'vlr-download' && e.detail.error),
      30000, 'the interrupted export');
    assert.deepEqual(failed.detail, { error: 'The export data.json did not finish saving.' });

    await quit(install, shell);
    noFaults(install);
  } finally {
    killAll(started);
    rmSync(install.root, { recursive: true, force: true });
  }
});

test('a Browser tab view at its rectangle, navigated, hidden and closed, and a full-page snapshot in 7 tiles',
  { skip }, async () => {
    const install = makeInstall();
    const data = localData(prefix);
    try {
      writeFileSync(install.devtools, [
        'Page.getLayoutMetrics\t{"cssContentSize":{"height":5000},"cssVisualViewport":{"clientHeight":800,"clientWidth":1000}}',
        'Page.captureScreenshot\t{"data":"iVBORw0KGgo="}',
      ].join('\n') + '\n');
      const shell = await openWindow(install);
      request(install, { type: 'browser', action: 'show', id: 'news', url: 'https://example.com/', x: 0, y: 40, width: 800, height: 600 });
      await waitForCall(install, 'controller#1', 'created', 'the tab view');
      const loads = () => pageEvents(install).filter((e) => e.name === 'vlr-browser').map((e) => e.detail);
      await waitFor(() => loads().length >= 2, 30000, 'the page-load events');
      assert.deepEqual(loads().slice(0, 2), [
        { id: 'news', loading: true, url: 'https://example.com/' },
        { id: 'news', loading: false, url: 'https://example.com/' },
      ]);
      command(install, 'inspect', '1');
      const [shown] = await waitForCall(install, 'webview#1', 'inspect');
      assert.equal(shown[0], 'visible');
      assert.equal(shown[3], 'no drop target');  // drop targets are the main view's alone
      assert.deepEqual(argsOf(install, 'controller#1', 'put_AllowExternalDrop'), []);
      assert.deepEqual(argsOf(install, 'webview#1', 'add_DownloadStarting'), []);

      // full_page: 7 tiles, each clip as asked, strictly one after another.
      request(install, { type: 'browser-snap', requestId: 's1', mode: 'full_page', browserId: 'news' });
      const reply = await waitFor(() => /^stand-in: received (\{.*"requestId":"s1".*\})$/m.exec(serviceLog(data)), 60000,
        'the snapshot reply');
      assert.deepEqual(JSON.parse(reply[1]), { images: Array(7).fill('iVBORw0KGgo='), requestId: 's1', type: 'browser-snap' });
      const sent = argsOf(install, 'webview#1', 'CallDevToolsProtocolMethod');
      assert.deepEqual(sent[0], ['Page.getLayoutMetrics', '{}']);
      const clips = sent.slice(1).map(([method, params]) => (assert.equal(method, 'Page.captureScreenshot'), params));
      assert.deepEqual(clips, [0, 800, 1600, 2400, 3200, 4000, 4800].map((y) =>
        `{"captureBeyondViewport":true,"clip":{"height":${y === 4800 ? '200.0' : '800.0'},"scale":1,"width":1000.0,"x":0,"y":${y}.0},"format":"png"}`));

      // A failure on the third tile: one error reply, no tiles.
      writeFileSync(install.devtools, [
        'Page.getLayoutMetrics\t{"cssContentSize":{"height":5000},"cssVisualViewport":{"clientHeight":800,"clientWidth":1000}}',
        'Page.captureScreenshot\t{"data":"iVBORw0KGgo="}',
        'Page.captureScreenshot\t{"data":"iVBORw0KGgo="}',
        'Page.captureScreenshot\t!0x80004005',
      ].join('\n') + '\n');
      request(install, { type: 'browser-snap', requestId: 's2', mode: 'full_page', browserId: 'news' });
      const failure = await waitFor(() => /^stand-in: received (\{.*"requestId":"s2".*\})$/m.exec(serviceLog(data)),
        60000, 'the failed snapshot reply');
      const failed = JSON.parse(failure[1]);
      assert.deepEqual(Object.keys(failed), ['error', 'requestId', 'type']);
      assert.match(failed.error, /\(0x80004005\)$/);

      request(install, { type: 'browser', action: 'navigate', id: 'news', url: 'https://example.org/b' });
      await waitFor(() => loads().some((d) => d.url === 'https://example.org/b' && !d.loading), 30000, 'the navigation');
      request(install, { type: 'browser', action: 'hide', id: 'news' });
      await waitFor(() => argsOf(install, 'controller#1', 'put_IsVisible').some(([v]) => v === 'false'), 30000, 'the hide');
      command(install, 'inspect', '1');
      await waitFor(() => argsOf(install, 'webview#1', 'inspect').length === 2, 30000, 'the second inspection');
      assert.equal(argsOf(install, 'webview#1', 'inspect')[1][0], 'hidden');
      request(install, { type: 'browser', action: 'close', id: 'news' });
      await waitForCall(install, 'controller#1', 'Close');
      await waitForCall(install, 'controller#1', 'released');

      await quit(install, shell);
      noFaults(install);
    } finally {
      killAll(started);
      rmSync(install.root, { recursive: true, force: true });
    }
  });

test('quitting while a DevTools call waits ends the shell', { skip }, async () => {
  const install = makeInstall();
  localData(prefix);
  try {
    writeFileSync(install.devtools, 'Page.captureScreenshot\t!hang\n');
    const shell = await openWindow(install);
    request(install, { type: 'browser', action: 'show', id: 'a', url: 'https://example.com/', x: 0, y: 0, width: 300, height: 300 });
    await waitForCall(install, 'controller#1', 'created', 'the tab view');
    request(install, { type: 'browser-snap', requestId: 'h', mode: 'visible' });
    await waitForCall(install, 'webview#1', 'CallDevToolsProtocolMethod', 'the DevTools call');
    await quit(install, shell);
  } finally {
    killAll(started);
    rmSync(install.root, { recursive: true, force: true });
  }
});

for (const [what, options, env] of [
  ['a missing loader', { loader: false }, {}],
  ['a missing runtime', {}, { VELLORAN_WEBVIEW2_DOUBLE_FAIL: 'environment' }],
]) {
  test(`${what} shows "Velloran could not open" and ends with 1`, { skip }, async () => {
    const install = makeInstall(options);
    localData(prefix);
    try {
      const shell = startExe(install, undefined, env);
      request(install, { type: 'ready', main: mainUrl });
      await dismissBox('Velloran could not open', { timeoutMs: 60000 });
      assert.deepEqual(await exitOf(shell, 30000), { code: 1, signal: null }, shell.stderrText);
    } finally {
      killAll(started);
      rmSync(install.root, { recursive: true, force: true });
    }
  });
}
