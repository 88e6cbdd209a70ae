// The X side of the end-to-end tests: the shell's windows found by exact name
// and process, the tray icon and its menu, message boxes, screenshots.
import { execFile } from 'node:child_process';
import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { alive, sandboxProcesses, standin, startShell, wmPing } from './shell.mjs';

export { alive };
import { getJson, postText, waitFor } from './standin.mjs';

const run = promisify(execFile);

async function x(program, ...args) {
  const { stdout } = await run(program, args, { env: process.env, encoding: 'buffer', maxBuffer: 64 << 20 });
  return stdout;
}

const text = async (program, ...args) => (await x(program, ...args)).toString('utf8').trim();

// Parks the pointer and starts the shell on the sandbox's harness folder (unless args say otherwise)
// with the tray icon's place written to child.trayFile. A control file left by
// an earlier stand-in of the sandbox is removed first, so standin() waits for the new one.
export async function launch(sandbox, { args = ['--folder', sandbox.harness], env = {}, binary } = {}) {
  await parkPointer();
  const trayFile = join(sandbox.root, 'tray-geometry');
  rmSync(sandbox.controlFile, { force: true });
  rmSync(trayFile, { force: true });
  const child = startShell(sandbox, args, { env: { VELLORAN_TRAY_GEOMETRY_FILE: trayFile, ...env }, binary });
  child.trayFile = trayFile;
  return child;
}

// Launches the shell with the stand-in service and waits for its main window
// and for the page's load report, the first one of which it returns.
export async function openShell(sandbox, options) {
  const shell = await launch(sandbox, options);
  const { port, pid } = await standin(sandbox).catch((err) => {
    throw new Error(`${err.message}; shell stderr: ${shell.stderrText}`);
  });
  const id = await waitForViewable('Velloran', { pid: shell.pid });
  const loaded = await waitFor(async () => (await getJson(port, '/control/loaded'))[0], 10000, 'the page load report');
  return { shell, port, pid, id, loaded };
}

// The answer to pageCaughtUp's request: a "drag-files" of a path no file
// system takes (a name longer than 255 bytes) fails at once, and no other
// request gets this error.
const unnamable = `/${'x'.repeat(300)}`;
export const isCaughtUpAnswer = (event) => event.name === 'vlr-native-drag-result'
  && event.detail?.error === 'File name too long (os error 36)';

// The page events the shell dispatched before this call, once all of them
// have come in (without the answers to earlier calls): the shell's reader
// hands the "drag-files" sent now to the event loop behind every earlier
// request it handed there, the loop answers it at once when it is done with
// what it was doing, and the page reports its events in the order it got
// them. Fails when no answer comes: the loop has ended or hangs.
export async function pageCaughtUp(port) {
  const earlier = (await getJson(port, '/control/events')).filter(isCaughtUpAnswer).length;
  await postText(port, '/control/send', JSON.stringify({ type: 'drag-files', paths: [unnamable] }));
  return waitFor(async () => {
    const events = await getJson(port, '/control/events');
    let seen = 0;
    const at = events.findIndex((e) => isCaughtUpAnswer(e) && (seen += 1) > earlier);
    return at >= 0 && events.slice(0, at).filter((e) => !isCaughtUpAnswer(e));
  }, 10000, 'the answer to a "drag-files" sent after');
}

// Waits until no process of the sandbox is left (WebKit's helpers end a moment after the shell).
export async function nothingLeft(sandbox, timeoutMs = 5000) {
  await waitFor(() => sandboxProcesses(sandbox).length === 0, timeoutMs, 'the sandbox to have no process left')
    .catch(() => {
      const left = sandboxProcesses(sandbox).map((pid) => {
        try { return `${pid} ${readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' ')}`; } catch { return `${pid}`; }
      });
      throw new Error(`processes left: ${left.join('; ')}`);
    });
}

// Windows whose name is exactly `name` (xdotool's own search ignores case,
// and the tray icon's window is called "velloran"), of process `pid` if given.
// xdotool matches any one of its conditions unless told --all.
export async function windowsNamed(name, pid) {
  let ids;
  try {
    const args = ['search', ...(pid ? ['--all', '--pid', String(pid)] : []),
      '--name', `^${name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`];
    ids = (await text('xdotool', ...args)).split('\n').filter(Boolean);
  } catch {
    return []; // xdotool exits 1 when nothing matches
  }
  const exact = [];
  for (const id of ids) {
    try {
      if ((await text('xdotool', 'getwindowname', id)) === name) exact.push(id);
    } catch {
      // gone meanwhile
    }
  }
  return exact;
}

// {viewable, x, y, width, height} from xwininfo; x and y are absolute; id 'root': the screen.
export async function windowInfo(id) {
  const info = await text('xwininfo', ...(id === 'root' ? ['-root'] : ['-id', id]));
  const field = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)[1]);
  return {
    viewable: /Map State: IsViewable/.test(info),
    x: field('Absolute upper-left X'),
    y: field('Absolute upper-left Y'),
    width: field('Width'),
    height: field('Height'),
  };
}

export async function isViewable(id) {
  try {
    return (await windowInfo(id)).viewable;
  } catch {
    return false;
  }
}

export const windowName = (id) => text('xdotool', 'getwindowname', id);

// The viewable window named `name` (of process `pid`), waited for.
export function waitForViewable(name, { pid, timeoutMs = 20000 } = {}) {
  return waitFor(async () => {
    for (const id of await windowsNamed(name, pid)) {
      if (await isViewable(id)) return id;
    }
    return undefined;
  }, timeoutMs, `a viewable window named "${name}"`, 100);
}

// Every viewable top-level window: id -> name.
export async function viewableTopLevels() {
  const tree = await text('xwininfo', '-root', '-children');
  const found = new Map();
  for (const [, id, name] of tree.matchAll(/^\s+(0x[0-9a-f]+) (?:"(.*?)"|\(has no name\))/gm)) {
    if (await isViewable(id)) found.set(id, name ?? '');
  }
  return found;
}

// The tray icon's place, written by the shell to VELLORAN_TRAY_GEOMETRY_FILE once embedded.
export function trayIcon(file, timeoutMs = 10000) {
  return waitFor(() => {
    const [iconX, iconY, w, h] = readFileSync(file, 'utf8').trim().split(' ').map(Number);
    return w > 0 && h > 0 ? { x: iconX + Math.floor(w / 2), y: iconY + Math.floor(h / 2) } : undefined;
  }, timeoutMs, `tray geometry in ${file}`);
}

// The pointer out of the way in the bottom left corner: left over the tray
// icon it brings up the icon's tooltip, a window of its own over the main window.
export async function parkPointer() {
  const { height } = await windowInfo('root');
  await text('xdotool', 'mousemove', '0', String(height - 1));
}

// Clicks at the place, then parks the pointer.
export async function clickAt({ x: px, y: py }, button) {
  // Not --sync: that waits for a motion, and there is none when the pointer is already there.
  await text('xdotool', 'mousemove', String(px), String(py), 'sleep', '0.05', 'click', String(button));
  await parkPointer();
}

// GTK names its popup menus after the program: "velloran", in lower case.
export async function openMenus() {
  return [...(await viewableTopLevels())].filter(([, name]) => name === 'velloran').map(([id]) => id);
}

// Right-clicks the icon and chooses the menu's entry number `entry` (0-based,
// the separator not counted) with the keyboard.
export async function chooseTrayEntry(geometryFile, entry) {
  const icon = await trayIcon(geometryFile);
  await clickAt(icon, 3);
  // GTK grabs the keyboard for a menu before it maps it: once the menu is
  // on screen, keys reach it.
  await waitFor(async () => (await openMenus()).length > 0, 5000, 'the tray menu', 50);
  await text('xdotool', 'key', ...Array(entry + 1).fill('Down'), 'Return');
}

// Gives the keyboard to window `id`: without a window manager nothing else does.
export async function focus(id) {
  await text('xdotool', 'windowfocus', '--sync', id);
}

// Presses Return in the message box titled `title`, which closes it.
export async function dismissBox(title, { pid, timeoutMs = 15000 } = {}) {
  const id = await waitForViewable(title, { pid, timeoutMs });
  await focus(id);
  await text('xdotool', 'key', 'Return');
  return id;
}

export const typeText = (keys) => text('xdotool', 'type', '--delay', '10', keys);
export const pressKeys = (...keys) => text('xdotool', 'key', ...keys);

// The window's pixels: {width, height, rgb} with 3 bytes per pixel, row by row.
export async function screenshot(id) {
  const ppm = await x('import', '-window', id, '-depth', '8', 'ppm:-');
  let at = 0;
  const token = () => {
    for (;;) {
      while (/\s/.test(String.fromCharCode(ppm[at]))) at += 1;
      if (ppm[at] !== 0x23) break; // '#': a comment line
      while (ppm[at] !== 0x0a) at += 1;
    }
    const start = at;
    while (!/\s/.test(String.fromCharCode(ppm[at]))) at += 1;
    return ppm.subarray(start, at).toString('latin1');
  };
  if (token() !== 'P6') throw new Error('import gave no binary PPM');
  const width = Number(token());
  const height = Number(token());
  if (Number(token()) !== 255) throw new Error('PPM with more than 8 bits per sample');
  at += 1; // the single blank before the samples
  return { width, height, rgb: ppm.subarray(at, at + width * height * 3) };
}

// How many pixels have each colour, as "#rrggbb" -> count, most frequent first.
export function colourCounts({ rgb }) {
  const counts = new Map();
  for (let i = 0; i + 2 < rgb.length; i += 3) {
    const key = (rgb[i] << 16) | (rgb[i + 1] << 8) | rgb[i + 2];
    counts.set(key, (counts.get(key) ?? 0) + 1);
  }
  return new Map([...counts].sort((a, b) => b[1] - a[1])
    .map(([key, n]) => [`#${key.toString(16).padStart(6, '0')}`, n]));
}

// Resolves once the client of window `id` has handled every X event it was
// sent so far (a _NET_WM_PING answered) and then, its events having paused,
// what it does once they pause: the shell hears where its window went only
// after its configures have paused for 40 ms; 150 is safely longer.
export async function caughtUp(id) {
  await run(wmPing, [id, '150']);
}
