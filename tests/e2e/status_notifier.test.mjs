// The tray as today's desktops host it: a StatusNotifierItem registered with
// the StatusNotifierWatcher of a private session bus, its properties, its
// Activate, its menu over dbusmenu; the XEmbed icon only while no watcher has
// the item; no item left behind by an exit or a restart.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { call, clickMenuEntry, itemProperties, menuLayout, privateBus, startWatcher } from './lib/bus.mjs';
import {
  alive, caughtUp, clickAt, focus, isViewable, launch, nothingLeft, openMenus, pressKeys, trayIcon, typeText,
  waitForViewable, windowInfo, windowsNamed,
} from './lib/desktop.mjs';
import { exitOf, sandboxFor, sandboxProcesses, sleep, standin, startShell, waitFor, wmClose } from './lib/shell.mjs';
import { repoRoot } from './lib/standin.mjs';

const run = promisify(execFile);

// The 16 x 16 icon's straight RGBA, decoded from the icon file by ImageMagick.
async function iconRgba() {
  const { stdout } = await run('convert', [`${join(repoRoot, 'icons', 'icon.ico')}[0]`, '-depth', '8', 'rgba:-'],
    { encoding: 'buffer' });
  return stdout;
}

// The XEmbed icon's window (GTK names it after the program) is mapped in the notification area.
async function xembedShown(pid) {
  for (const id of await windowsNamed('velloran', pid)) {
    if (await isViewable(id)) return true;
  }
  return false;
}

// The shell on the bus, its window up: {shell, port, pid, window}.
async function start(sandbox, bus) {
  const shell = await launch(sandbox, { env: bus.env });
  const { port, pid } = await standin(sandbox);
  const window = await waitForViewable('Velloran', { pid: shell.pid });
  return { shell, port, pid, window };
}

const serviceLog = (sandbox) => readFileSync(join(sandbox.dataDir(), 'logs', 'service.log'), 'utf8');

test('a watcher gets the item: its properties, Activate, the menu over dbusmenu and its quit', async (t) => {
  const sandbox = sandboxFor(t);
  const bus = await privateBus(t);
  const watcher = await startWatcher(t, bus);
  const { shell, pid, window } = await start(sandbox, bus);
  const name = await watcher.registered(shell.pid);

  const props = await itemProperties(bus, name);
  assert.deepEqual({ ...props, IconPixmap: undefined, ToolTip: undefined }, {
    Category: "'ApplicationStatus'", Id: "'velloran'", Title: "'Velloran'", Status: "'Active'",
    ItemIsMenu: 'false', Menu: "objectpath '/MenuBar'", IconPixmap: undefined, ToolTip: undefined,
  });
  assert.deepEqual(props.ToolTip, { icon: '', title: 'Velloran', text: '' });
  // One image, ARGB32 in network byte order: the icon's RGBA with alpha first.
  assert.equal(props.IconPixmap.length, 1);
  const [image] = props.IconPixmap;
  assert.deepEqual([image.width, image.height, image.bytes.length], [16, 16, 1024]);
  const rgba = await iconRgba();
  const argb = Buffer.alloc(1024);
  for (let i = 0; i < 1024; i += 4) [argb[i], argb[i + 1], argb[i + 2], argb[i + 3]] = [rgba[i + 3], rgba[i], rgba[i + 1], rgba[i + 2]];
  assert.ok(argb.equals(image.bytes), 'the pixmap is the icon');

  // One tray presence: the XEmbed icon stays out of the notification area.
  // Only time shows it: the notification area embeds an icon in its own time.
  await sleep(300);
  assert.equal(await xembedShown(shell.pid), false, 'no XEmbed icon while the watcher has the item');
  assert.equal(existsSync(shell.trayFile), false, 'the XEmbed icon was never embedded');

  // Activate: the left click, shows the hidden window.
  await run(wmClose, [window]);
  await waitFor(async () => !(await isViewable(window)), 5000, 'the window to be unmapped');
  await call(bus, name, '/StatusNotifierItem', 'org.kde.StatusNotifierItem.Activate', '0', '0');
  await waitFor(() => isViewable(window), 5000, 'the window to be mapped again');
  // ContextMenu: the item's own menu where the desktop says; Escape closes it.
  // (GTK's menus and their grab window are named after the program.)
  const menuAt = async (x, y) => {
    for (const id of await openMenus()) {
      const place = await windowInfo(id);
      if (place.x === x && place.y === y && place.width > 100) return true;
    }
    return false;
  };
  await call(bus, name, '/StatusNotifierItem', 'org.kde.StatusNotifierItem.ContextMenu', '100', '120');
  // Mapped, the menu has the keyboard: GTK grabs it first.
  await waitFor(() => menuAt(100, 120), 5000, 'the menu to open at 100,120');
  await pressKeys('Escape');
  await waitFor(async () => (await openMenus()).length === 0, 5000, 'the menu to close');
  // Scroll and SecondaryActivate do nothing.
  await call(bus, name, '/StatusNotifierItem', 'org.kde.StatusNotifierItem.Scroll', '1', 'vertical');
  await call(bus, name, '/StatusNotifierItem', 'org.kde.StatusNotifierItem.SecondaryActivate', '0', '0');
  await caughtUp(window); // the loop, done with both calls, still answers; what they mapped is on screen
  assert.equal(shell.exitCode, null);
  assert.deepEqual(await windowsNamed('Velloran', shell.pid), [window]);

  // The menu: the four entries in order, all enabled and shown.
  const layout = await menuLayout(bus, name, '/MenuBar');
  assert.deepEqual(layout.map(({ label, type }) => label ?? type),
    ['Show Velloran', 'Change harness folder\u2026', 'separator', 'Quit and stop terminals']);
  assert.ok(layout.every((e) => e.enabled !== 'false' && e.visible !== 'false'), JSON.stringify(layout));

  // Its quit, while the window is hidden: exit code 0, the service told "quit", the item gone from the bus.
  await run(wmClose, [window]);
  await waitFor(async () => !(await isViewable(window)), 5000, 'the window to be unmapped');
  await clickMenuEntry(bus, name, '/MenuBar', 'Quit and stop terminals').catch(() => {}); // the reply may race the exit
  assert.deepEqual(await exitOf(shell, 15000), { code: 0, signal: null });
  assert.equal(alive(pid), false, 'the service has ended');
  assert.match(serviceLog(sandbox), /^stand-in: received quit\nstand-in: exiting code=0 \(quit\)$/m);
  await watcher.unregistered(name);
  await nothingLeft(sandbox);
});

test('without a watcher the XEmbed icon shows; a later watcher gets the item; the icon returns when the watcher or the bus goes', async (t) => {
  const sandbox = sandboxFor(t);
  const bus = await privateBus(t);
  const { shell, window } = await start(sandbox, bus);
  await trayIcon(shell.trayFile);
  assert.equal(await xembedShown(shell.pid), true, 'the XEmbed icon is in the notification area');

  const first = await startWatcher(t, bus);
  const name = await first.registered(shell.pid);
  await waitFor(async () => !(await xembedShown(shell.pid)), 5000, 'the XEmbed icon to leave');

  // The icon that comes back works: its left click shows the hidden window.
  await first.stop();
  await waitFor(() => xembedShown(shell.pid), 5000, 'the XEmbed icon to come back');
  await run(wmClose, [window]);
  await waitFor(async () => !(await isViewable(window)), 5000, 'the window to be unmapped');
  await clickAt(await trayIcon(shell.trayFile), 1);
  await waitFor(() => isViewable(window), 5000, 'the window to be mapped again');

  const second = await startWatcher(t, bus);
  assert.equal(await second.registered(shell.pid), name, 'registered again under the same name');
  await waitFor(async () => !(await xembedShown(shell.pid)), 5000, 'the XEmbed icon to leave again');
  const props = await itemProperties(bus, name);
  assert.equal(props.ToolTip.title, 'Velloran');

  // A session bus that goes away leaves the shell running, with its XEmbed icon.
  await bus.stop();
  await waitFor(() => xembedShown(shell.pid), 5000, 'the XEmbed icon to come back once more');
  // Only time shows it: the bus's end reaches the shell as several signals
  // from the bus's own thread, and an end could follow any of them.
  await sleep(300);
  assert.equal(shell.exitCode, null, 'the shell keeps running');

  const quit = startShell(sandbox, ['--quit'], { env: bus.env });
  assert.deepEqual(await exitOf(quit, 15000), { code: 0, signal: null });
  assert.deepEqual(await exitOf(shell, 15000), { code: 0, signal: null });
  assert.doesNotMatch(shell.stderrText, /CRITICAL/, 'GTK and GLib had nothing to complain about');
  await nothingLeft(sandbox);
});

test('"Change harness folder…" from the desktop\'s menu restarts with one item on the bus, none left behind', async (t) => {
  const sandbox = sandboxFor(t);
  const bus = await privateBus(t);
  const watcher = await startWatcher(t, bus);
  const { shell, pid } = await start(sandbox, bus);
  const old = await watcher.registered(shell.pid);

  const other = join(sandbox.root, 'other harness');
  mkdirSync(other);
  await clickMenuEntry(bus, old, '/MenuBar', 'Change harness folder\u2026');
  const picker = await waitForViewable('Choose your harness folder (where Claude Code should start)',
    { pid: shell.pid, timeoutMs: 10000 });
  await focus(picker);
  await pressKeys('alt+Home');
  await pressKeys('ctrl+l');
  await typeText(`${other}/`);
  await pressKeys('Return');
  assert.deepEqual(await exitOf(shell, 15000), { code: 0, signal: null }, 'the old shell ends with exit code 0');
  await watcher.unregistered(old);
  await waitFor(() => !alive(pid), 5000, 'the old service to end');

  const next = await waitFor(() => sandboxProcesses(sandbox).find((p) => p !== shell.pid &&
    readFileSync(`/proc/${p}/comm`, 'utf8').trim() === 'velloran'), 15000, 'the new shell');
  const fresh = await watcher.registered(next);
  const listed = await call(bus, 'org.kde.StatusNotifierWatcher', '/StatusNotifierWatcher',
    'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierWatcher', 'RegisteredStatusNotifierItems');
  assert.equal(listed, `(<['${fresh}/StatusNotifierItem']>,)`);
  assert.equal(await xembedShown(next), false);

  const quit = startShell(sandbox, ['--quit'], { env: bus.env });
  assert.deepEqual(await exitOf(quit, 15000), { code: 0, signal: null });
  await watcher.unregistered(fresh);
  await nothingLeft(sandbox, 10000);
});

test('a session bus that never answers gets the XEmbed icon shown after a few seconds', async (t) => {
  const sandbox = sandboxFor(t);
  // A socket that takes connections and says nothing: the bus's handshake never ends.
  const socket = join(sandbox.root, 'silent-bus');
  const connections = [];
  const server = createServer((c) => connections.push(c));
  await new Promise((resolve) => server.listen(socket, resolve));
  t.after(() => {
    for (const c of connections) c.destroy();
    server.close();
  });
  // No "ready", so no window: GTK's own web view set-up would wait for this bus too.
  const env = { DBUS_SESSION_BUS_ADDRESS: `unix:path=${socket}`, VELLORAN_STANDIN_READY: '0' };
  const started = Date.now();
  const shell = await launch(sandbox, { env });
  await standin(sandbox);
  await trayIcon(shell.trayFile, 10000);
  const waited = Date.now() - started;
  assert.ok(connections.length > 0, 'the shell tried the bus');
  assert.ok(waited > 2500 && waited < 8000, `the icon came after ${waited} ms`);
  assert.equal(await xembedShown(shell.pid), true);

  const quit = startShell(sandbox, ['--quit'], { env });
  assert.deepEqual(await exitOf(quit, 15000), { code: 0, signal: null });
  assert.deepEqual(await exitOf(shell, 15000), { code: 0, signal: null });
  await nothingLeft(sandbox);
});
