// Development stand-in of the local service: just enough of it to run the shell
// and to test it end to end. It serves a page that reports the shell's page
// events back, writes "ready", records what the shell writes on its input and
// offers a loopback control interface to the tests. Node.js standard library only.
//
// Switches (environment):
//   VELLORAN_STANDIN_READY=0           send no "ready" line
//   VELLORAN_STANDIN_MAIN=<text>       "main" value to send instead of the page address
//   VELLORAN_STANDIN_MAIN_ABSENT=1     send "ready" without "main"
//   VELLORAN_STANDIN_EXIT_AT_ONCE=<n>  exit with code n before anything else
//   VELLORAN_STANDIN_IGNORE_QUIT=1     stay up on "quit" and on the end of the input
//   VELLORAN_STANDIN_CONTROL_FILE=<p>  write {"controlPort","pagePort","pid"} to p once listening
//   VELLORAN_STANDIN_BROWSER_PANEL=1   open the Browser tab panel at once
//
// The Browser tab by hand: press "b" in the page (or start with the switch
// above) for a panel that lays a view over the left of the window, drives it
// with "browser" messages and asks for each "browser-snap" mode; /demo/bands
// is a long page of coloured bands to take snapshots of (?height=<px>).

import { spawn } from 'node:child_process';
import { renameSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';

const env = process.env;
const log = (text) => process.stderr.write(`stand-in: ${text}\n`);

log(`started pid=${process.pid} args=${JSON.stringify(process.argv.slice(2))} cwd=${process.cwd()}`);

if (env.VELLORAN_STANDIN_EXIT_AT_ONCE !== undefined) {
  const code = Number(env.VELLORAN_STANDIN_EXIT_AT_ONCE) || 0;
  log(`exiting at once code=${code}`);
  process.exit(code);
}

const ignoreQuit = env.VELLORAN_STANDIN_IGNORE_QUIT === '1';
const received = []; // lines read on standard input, without their line feed
const receivedMeta = []; // for each line: {at, length, tail} (for the snapshot benchmark)
const now = () => performance.timeOrigin + performance.now(); // milliseconds since the epoch, with a fraction
const events = []; // {name, detail} posted by the page
const loaded = []; // {edition, title, href, at} posted by the page on load
let readyAt = null; // when "ready" was written, in milliseconds since the epoch (for the window benchmark)
let pageCommands = []; // scripts queued by a test for the page to run

const PAGE_EVENTS = [
  'vlr-file-drop', 'vlr-download', 'vlr-browser',
  'vlr-recycle-result', 'vlr-picked-files', 'vlr-native-drag-result',
];

const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>Velloran workspace</title>
<style>html,body{margin:0;height:100%;background:#1e1f22;color:#e6e6e6;font:16px sans-serif}
h1{margin:0;padding:32px;font-weight:500}</style></head>
<style>#browser-panel{position:fixed;top:0;right:0;bottom:0;width:340px;overflow:auto;padding:12px;box-sizing:border-box;
background:#2b2d31;font:13px sans-serif}#browser-panel input{width:100%;box-sizing:border-box;margin:6px 0}
#browser-panel button{margin:2px}#browser-panel .shots img{width:96px;margin:2px;border:1px solid #555}</style>
<body><h1>Velloran workspace</h1>
<div id="browser-panel" hidden><b>Browser tab</b> (press b to close)
<input aria-label="address">
<div><button data-action="show">Show</button><button data-action="navigate">Navigate</button>
<button data-action="hide">Hide</button><button data-action="close">Close</button></div>
<div><button data-action="back">Back</button><button data-action="forward">Forward</button>
<button data-action="reload">Reload</button></div>
<div><button data-action="snap" data-mode="visible">Snap visible</button>
<button data-action="snap" data-mode="measure">Measure</button>
<button data-action="snap" data-mode="full_page">Full page</button></div>
<div class="shots"></div><div class="log"></div></div>
<script>
const post = (path, body) => fetch(path, {method: 'POST', body: JSON.stringify(body)});
let sent = Promise.resolve();
for (const name of ${JSON.stringify(PAGE_EVENTS)}) {
  // One post at a time, so the events are recorded in the order the page got them.
  window.addEventListener(name, (e) => {
    const body = {name, detail: e.detail};
    sent = sent.then(() => post('/events', body)).catch(() => {});
  });
}
addEventListener('load', () => post('/loaded', {
  edition: document.documentElement.dataset.edition ?? '',
  title: document.title,
  href: location.href,
  at: Date.now(),
}));
// The Browser tab panel, hidden until asked for.
const panel = document.getElementById('browser-panel');
const panelLog = (text) => { const p = document.createElement('div'); p.textContent = text; panel.querySelector('.log').prepend(p); };
const viewRect = () => ({ x: 16, y: 96, width: Math.max(innerWidth - 380, 50), height: Math.max(innerHeight - 112, 50) });
const tab = (action, extra = {}) => post('/control/send', { type: 'browser', action, id: 'demo', ...viewRect(), ...extra });
let snapCount = 0;
async function snapPanel(mode) {
  const requestId = \`panel-\${snapCount += 1}\`;
  await post('/control/send', { type: 'browser-snap', requestId, mode, browserId: 'demo' });
  const started = Date.now();
  for (;;) {
    const line = (await (await fetch('/control/received')).json()).find((l) => l.includes(\`"requestId":"\${requestId}"\`));
    if (line) {
      const reply = JSON.parse(line);
      const shots = panel.querySelector('.shots');
      shots.replaceChildren();
      if (reply.error) panelLog(\`\${mode}: error \${reply.error}\`);
      if (reply.pages !== undefined) panelLog(\`\${mode}: \${reply.pages} pages\`);
      if (reply.images) {
        panelLog(\`\${mode}: \${reply.images.length} pictures, \${line.length} bytes, \${Date.now() - started} ms\`);
        for (const data of reply.images) {
          const img = document.createElement('img');
          img.src = \`data:image/png;base64,\${data}\`;
          shots.append(img);
        }
      }
      return;
    }
    await new Promise((r) => setTimeout(r, 200));
  }
}
function togglePanel() {
  panel.hidden = !panel.hidden;
  if (panel.hidden) tab('hide');
}
panel.addEventListener('click', (e) => {
  const action = e.target.dataset?.action;
  const url = panel.querySelector('input').value;
  if (action === 'snap') snapPanel(e.target.dataset.mode);
  else if (action === 'show' || action === 'navigate') tab(action, { url });
  else if (action) tab(action);
});
addEventListener('keydown', (e) => { if (e.key === 'b' && e.target === document.body) togglePanel(); });
addEventListener('resize', () => { if (!panel.hidden) tab(''); });
addEventListener('vlr-browser', (e) => { if (!panel.hidden) panelLog(\`vlr-browser \${JSON.stringify(e.detail)}\`); });
panel.querySelector('input').value = \`\${location.origin}/demo/bands\`;
if (${JSON.stringify(env.VELLORAN_STANDIN_BROWSER_PANEL === '1')}) togglePanel();
// Test hook: runs the scripts a test queued with POST /control/page-command.
setInterval(async () => {
  for (const script of await (await fetch('/control/page-commands')).json()) (0, eval)(script);
}, 100);
</script></body></html>
`;

let server;

function exit(code, why) {
  log(`exiting code=${code} (${why})`);
  server?.close();
  server?.closeAllConnections();
  process.exit(code);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function send(res, status, type, body, headers = {}) {
  res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store', ...headers });
  res.end(body);
}

const json = (res, value) => send(res, 200, 'application/json', JSON.stringify(value));

// Body of a page report or a control request; a broken one is recorded as its text.
function parseJson(buf) {
  try { return JSON.parse(buf.toString('utf8')); } catch { return { unparsed: buf.toString('utf8') }; }
}

const routes = {
  'GET /': (req, res) => send(res, 200, 'text/html; charset=utf-8', PAGE),
  'POST /events': async (req, res) => { events.push(parseJson(await readBody(req))); json(res, {}); },
  'POST /loaded': async (req, res) => { loaded.push(parseJson(await readBody(req))); json(res, {}); },

  // stdoutPending: bytes written to standard output that the shell has not taken yet.
  'GET /control/info': (req, res) => json(res, {
    argv: process.argv.slice(2), cwd: process.cwd(), env: process.env, pid: process.pid, ppid: process.ppid, readyAt,
    stdoutPending: process.stdout.writableLength,
  }),
  // The body is written as it came, byte for byte, followed by one line feed.
  'POST /control/send': async (req, res) => {
    const line = Buffer.concat([await readBody(req), Buffer.from('\n')]);
    const at = now();
    process.stdout.write(line);
    json(res, { at });
  },
  // The body is written as it came, nothing added (split lines, a last line without a line feed).
  'POST /control/write': async (req, res) => { process.stdout.write(await readBody(req)); json(res, {}); },
  'GET /control/received': (req, res) => json(res, received),
  // One line by its place among those read, as its text: the whole list can
  // outgrow a JavaScript string when the lines are tens of megabytes.
  'GET /control/received-line': (req, res) => {
    const line = received[Number(new URL(req.url, 'http://127.0.0.1').searchParams.get('index'))];
    if (line === undefined) send(res, 404, 'text/plain', 'no such line');
    else send(res, 200, 'text/plain; charset=utf-8', line);
  },
  // When each line was read, its length and its last 100 characters: small, however long the lines.
  'GET /control/received-meta': (req, res) => json(res, receivedMeta),
  'GET /control/events': (req, res) => json(res, events),
  'GET /control/loaded': (req, res) => json(res, loaded),
  // The body, a script, is run once by the page at its next poll.
  'POST /control/page-command': async (req, res) => {
    pageCommands.push((await readBody(req)).toString('utf8'));
    json(res, {});
  },
  'GET /control/page-commands': (req, res) => {
    json(res, pageCommands);
    pageCommands = [];
  },
  // A child in a session of its own (detached means setsid), for the kill-on-close job test.
  'POST /control/spawn-session-child': (req, res) => {
    const child = spawn('sleep', ['1000'], { detached: true, stdio: 'ignore' });
    child.unref();
    log(`spawned session child pid=${child.pid}`);
    json(res, { pid: child.pid });
  },
  'POST /control/exit': async (req, res) => {
    const code = Number(parseJson(await readBody(req)).code) || 0;
    res.on('finish', () => exit(code, 'control request'));
    json(res, {});
  },
};

async function handle(req, res) {
  const path = new URL(req.url, 'http://127.0.0.1').pathname;
  const route = routes[`${req.method} ${path}`];
  if (route) return route(req, res);
  // The Browser tab panel's page: coloured bands of 100 pixels, 5000 pixels in all unless ?height= says otherwise.
  if (req.method === 'GET' && path === '/demo/bands') {
    const height = Math.min(Number(new URL(req.url, 'http://127.0.0.1').searchParams.get('height')) || 5000, 200000);
    const colours = ['#c0392b', '#27ae60', '#2980b9', '#f1c40f', '#8e44ad', '#16a085'];
    let body = '';
    for (let y = 0; y < height; y += 100) {
      body += `<div style="height:100px;background:${colours[(y / 100) % 6]};font:20px sans-serif">${y}</div>`;
    }
    return send(res, 200, 'text/html; charset=utf-8', `<!doctype html><title>Bands</title><body style="margin:0">${body}`);
  }
  // A download that breaks off: /download-broken/<name> promises more bytes
  // than it sends, then drops the connection.
  if (req.method === 'GET' && path.startsWith('/download-broken/')) {
    const name = decodeURIComponent(path.slice('/download-broken/'.length));
    res.writeHead(200, {
      'Content-Type': 'text/plain; charset=utf-8',
      'Content-Length': '1000000',
      'Content-Disposition': `attachment; filename*=UTF-8''${encodeURIComponent(name)}`,
    });
    res.write('x'.repeat(1000));
    setTimeout(() => res.destroy(), 200);
    return undefined;
  }
  // A download for the export tests: /download/<name> gives a small text as an attachment.
  if (req.method === 'GET' && path.startsWith('/download/')) {
    const name = decodeURIComponent(path.slice('/download/'.length));
    return send(res, 200, 'text/plain; charset=utf-8', `download ${name}\n`, {
      'Content-Disposition': `attachment; filename*=UTF-8''${encodeURIComponent(name)}`,
    });
  }
  send(res, 404, 'text/plain', 'not found\n');
}

server = createServer((req, res) => {
  handle(req, res).catch((err) => {
    log(`request ${req.method} ${req.url} failed: ${err.message}`);
    if (!res.headersSent) send(res, 500, 'text/plain', `${err.message}\n`);
  });
});
// Connections left open by the page must not hold the process up.
server.keepAliveTimeout = 1000;

server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  const main = `http://127.0.0.1:${port}/`;
  log(`listening on ${main}`);
  if (env.VELLORAN_STANDIN_CONTROL_FILE) {
    // Written whole under a temporary name, so a test polling for it never reads half of it.
    const file = env.VELLORAN_STANDIN_CONTROL_FILE;
    writeFileSync(`${file}.tmp`, JSON.stringify({ controlPort: port, pagePort: port, pid: process.pid }));
    renameSync(`${file}.tmp`, file);
  }
  if (env.VELLORAN_STANDIN_READY === '0') return log('not sending ready');
  const ready = { type: 'ready' };
  if (env.VELLORAN_STANDIN_MAIN_ABSENT !== '1') ready.main = env.VELLORAN_STANDIN_MAIN ?? main;
  readyAt = Date.now();
  process.stdout.write(`${JSON.stringify(ready)}\n`);
});

// Standard input: split on line feeds only, so a carriage return the shell wrote would show.
// A reply line can be tens of megabytes; only the new chunk is searched for a line feed.
let pending = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  let start = 0;
  for (let nl = chunk.indexOf('\n'); nl !== -1; nl = chunk.indexOf('\n', start)) {
    const line = pending + chunk.slice(start, nl);
    pending = '';
    start = nl + 1;
    received.push(line);
    receivedMeta.push({ at: now(), length: line.length, tail: line.slice(-100) });
    log(`received ${line.length > 200 ? `${line.slice(0, 200)}… (${line.length} chars)` : line}`);
    if (line === 'quit') {
      if (ignoreQuit) log('ignoring quit');
      else exit(0, 'quit');
    }
  }
  pending += chunk.slice(start);
});
process.stdin.on('end', () => {
  if (pending) received.push(pending);
  if (ignoreQuit) log('input ended; staying up');
  else exit(0, 'input ended');
});

// The shell's process gone (whatever the cause) ends the stand-in too.
const parentPid = Number(env.VELLORAN_PARENT_PID);
if (Number.isInteger(parentPid) && parentPid > 0) {
  setInterval(() => {
    try {
      process.kill(parentPid, 0);
    } catch (err) {
      if (err.code === 'ESRCH') exit(0, `parent ${parentPid} gone`);
    }
  }, 500);
} else {
  log('no VELLORAN_PARENT_PID; not watching a parent');
}
