// The D-Bus side of the end-to-end tests: a private session bus, a desktop's
// StatusNotifierWatcher on it (tests/e2e/tools/sni_watcher.c), and gdbus to
// read the shell's tray item and drive it and its dbusmenu menu.
import { execFile, spawn } from 'node:child_process';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { buildDir } from './shell.mjs';
import { collectLines, exitedWithin, guarded, waitFor } from './standin.mjs';

const run = promisify(execFile);
export const watcherBinary = join(buildDir, 'tests', 'sni_watcher');

// Kills the child at the end of the test, and waits for it.
function endAfter(t, child) {
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await exitedWithin(child, 5000).catch(() => child.kill('SIGKILL'));
  });
}

// A session bus of the test's own: {address, env, stop}; env carries its address.
export async function privateBus(t) {
  const daemon = guarded(spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  }));
  endAfter(t, daemon);
  const lines = collectLines(daemon.stdout);
  const address = await waitFor(() => lines[0], 5000, 'the bus address');
  return {
    address,
    env: { DBUS_SESSION_BUS_ADDRESS: address },
    stop: async () => {
      daemon.kill('SIGTERM');
      await exitedWithin(daemon, 5000);
    },
  };
}

// A StatusNotifierWatcher on the bus, once it owns its name. Its report lines
// are on `lines`; stop() ends it.
export async function startWatcher(t, bus) {
  const child = guarded(spawn(watcherBinary, [], { env: { ...process.env, ...bus.env }, stdio: ['ignore', 'pipe', 'inherit'] }));
  endAfter(t, child);
  const lines = collectLines(child.stdout);
  await waitFor(() => lines.includes('ready'), 5000, 'the watcher to own its name');
  return {
    lines,
    // The bus name of the item registered with this watcher, whose name ends with `-<pid>-<n>`.
    registered: (pid, timeoutMs = 10000) => waitFor(() => lines
      .map((line) => /^registered (\S+) \/StatusNotifierItem$/.exec(line)?.[1])
      .find((name) => name && new RegExp(`^org\\.kde\\.StatusNotifierItem-${pid}-\\d+$`).test(name)),
    timeoutMs, `an item of process ${pid} to register`),
    unregistered: (name, timeoutMs = 10000) => waitFor(() => lines.includes(`unregistered ${name}/StatusNotifierItem`),
      timeoutMs, `${name} to leave the watcher`),
    stop: async () => {
      child.kill('SIGTERM');
      await exitedWithin(child, 5000);
    },
  };
}

// One method call with gdbus; its reply as GVariant text.
export async function call(bus, dest, path, method, ...args) {
  const { stdout } = await run('gdbus', ['call', '--session', '--dest', dest, '--object-path', path,
    '--method', method, '--timeout', '5', '--', ...args], { env: { ...process.env, ...bus.env } });
  return stdout.trim();
}

const quoted = (text) => text.replace(/\\(.)/g, '$1');

// The item's properties: IconPixmap as [{width, height, bytes}], ToolTip's title, the rest as text.
export async function itemProperties(bus, name) {
  const text = await call(bus, name, '/StatusNotifierItem', 'org.freedesktop.DBus.Properties.GetAll',
    'org.kde.StatusNotifierItem');
  const value = (key) => new RegExp(`'${key}': <([^>]*)>`).exec(text)?.[1];
  const pixmaps = /'IconPixmap': <\[(.*?)\]>/.exec(text)[1];
  const tooltip = /'ToolTip': <\('(.*?)', @a\(iiay\) \[\], '(.*?)', '(.*?)'\)>/.exec(text);
  return {
    Category: value('Category'),
    Id: value('Id'),
    Title: value('Title'),
    Status: value('Status'),
    ItemIsMenu: value('ItemIsMenu'),
    Menu: value('Menu'),
    IconPixmap: [...pixmaps.matchAll(/\((\d+), (\d+), \[byte ([^\]]*)\]\)/g)].map(([, w, h, bytes]) => ({
      width: Number(w), height: Number(h), bytes: Buffer.from(bytes.split(', ').map((b) => Number(b))),
    })),
    ToolTip: tooltip && { icon: tooltip[1], title: quoted(tooltip[2]), text: quoted(tooltip[3]) },
  };
}

// The top level of the dbusmenu layout: [{id, label, type, enabled, visible}], in order.
export async function menuLayout(bus, name, path) {
  const text = await call(bus, name, path, 'com.canonical.dbusmenu.GetLayout', '0', '-1', '@as []');
  return [...text.matchAll(/<\((\d+), \{([^}]*)\}, @av \[\]\)>/g)].map(([, id, props]) => {
    const prop = (key) => new RegExp(`'${key}': <'?(.*?)'?>(?:, |$)`).exec(props)?.[1];
    return { id: Number(id), label: prop('label') && quoted(prop('label')), type: prop('type'),
      enabled: prop('enabled'), visible: prop('visible') };
  });
}

// Sends the "clicked" event to the menu entry with the label.
export async function clickMenuEntry(bus, name, path, label) {
  const entry = (await menuLayout(bus, name, path)).find((e) => e.label === label);
  if (!entry) throw new Error(`no menu entry "${label}"`);
  return call(bus, name, path, 'com.canonical.dbusmenu.Event', String(entry.id), 'clicked', '<"">', '0');
}
