// Export downloads of the main view: a page download of report.CSV is saved
// silently into a dated folder under the state folder and reported to the
// page; photo.png is left to the web view, which saves it as it always does.

import assert from 'node:assert/strict';
import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { openShell } from './lib/desktop.mjs';
import { filesUnder, getJson, sandboxFor, waitFor } from './lib/shell.mjs';
import { postText } from './lib/standin.mjs';

// The page starts a download of /download/<name> as an export button would.
const download = (port, name, route = 'download') => postText(port, '/control/page-command', `{
  const a = document.createElement('a');
  a.href = '/${route}/' + encodeURIComponent(${JSON.stringify(name)});
  a.download = ${JSON.stringify(name)};
  document.body.append(a);
  a.click();
  a.remove();
}`);

const downloadEvents = async (port) =>
  (await getJson(port, '/control/events')).filter((e) => e.name === 'vlr-download').map((e) => e.detail);

test('report.CSV is saved under state/attachments/exports/<date>/<time>-N; photo.png is left to the web view', async (t) => {
  const sandbox = sandboxFor(t);
  const { port } = await openShell(sandbox);
  const exports = join(sandbox.dataDir(), 'state', 'attachments', 'exports');

  await download(port, 'report.CSV');
  const [saved] = await waitFor(async () => {
    const got = await downloadEvents(port);
    return got.length ? got : undefined;
  }, 10000, 'a "vlr-download" event');
  assert.deepEqual(Object.keys(saved).sort(), ['name', 'path']);
  assert.equal(saved.name, 'report.CSV');
  const relative = saved.path.slice(exports.length + 1);
  assert.ok(saved.path.startsWith(`${exports}/`), saved.path);
  const match = /^(\d{4})-(\d{2})-(\d{2})\/(\d{2})(\d{2})(\d{2})-([1-9]\d*)\/report\.CSV$/.exec(relative);
  assert.ok(match, relative);
  // The dated folder is today's, in UTC.
  const when = Date.UTC(+match[1], +match[2] - 1, +match[3], +match[4], +match[5], +match[6]);
  assert.ok(Math.abs(Date.now() - when) < 120000, `folder time ${relative}`);
  assert.equal(readFileSync(saved.path, 'utf8'), 'download report.CSV\n');
  assert.deepEqual(filesUnder(exports), [relative]);

  // Not an export: the web view saves it where it saves downloads, and the
  // page hears nothing. WebKit makes the file empty when it starts and moves
  // the whole download onto it at the end; where it goes was decided before.
  await download(port, 'photo.png');
  const whole = (f) => f.endsWith('photo.png') && statSync(join(sandbox.home, f)).size > 0;
  const found = await waitFor(() => filesUnder(sandbox.home).find(whole), 10000,
    'the web view to save photo.png under the home folder');
  assert.equal(readFileSync(join(sandbox.home, found), 'utf8'), 'download photo.png\n');
  assert.deepEqual(filesUnder(exports), [relative]);

  // A second export of the same name gets a folder of its own. WebKit reports
  // the end of photo.png as it moves it into place, so before anything of
  // this one: an event photo.png gave the page would be the second.
  await download(port, 'report.CSV');
  const second = await waitFor(async () => (await downloadEvents(port))[1], 10000, 'a second "vlr-download" event');
  assert.equal(second.name, 'report.CSV', 'photo.png gave the page no event');
  assert.notEqual(second.path, saved.path);
  assert.equal(filesUnder(exports).length, 2);
});

test('an export that breaks off midway gives the page the error detail, once', async (t) => {
  const sandbox = sandboxFor(t);
  const { port } = await openShell(sandbox);
  await download(port, 'report.csv', 'download-broken');
  const [failed] = await waitFor(async () => {
    const got = await downloadEvents(port);
    return got.length ? got : undefined;
  }, 10000, 'a "vlr-download" event');
  assert.deepEqual(failed, { error: 'The export report.csv did not finish saving.' });
  // WebKit's "finished" that follows the failure reports nothing more: the
  // next event is that of an export started after the failure.
  await download(port, 'after.csv');
  const next = await waitFor(async () => (await downloadEvents(port))[1], 10000, 'the next "vlr-download" event');
  assert.equal(next.name, 'after.csv', JSON.stringify(next));
});
