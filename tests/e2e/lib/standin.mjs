// Small helpers for end-to-end tests that talk to the stand-in service's control interface.

import { readFile } from 'node:fs/promises';
import { request } from 'node:http';
import { fileURLToPath } from 'node:url';

export const repoRoot = fileURLToPath(new URL('../../../', import.meta.url));
export const standinScript = `${repoRoot}desktop/service/main.mjs`;

// One HTTP request to 127.0.0.1:port; resolves {status, body} (body a Buffer).
// No keep-alive, so nothing stays open after the test.
export function httpRequest(port, method, path, body) {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, method, path, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(body);
  });
}

async function okJson(port, method, path, body) {
  const res = await httpRequest(port, method, path, body);
  if (res.status !== 200) throw new Error(`${method} ${path}: HTTP ${res.status}`);
  return JSON.parse(res.body.toString('utf8'));
}

export const getJson = (port, path) => okJson(port, 'GET', path);
// text: a string or a Buffer, sent as it is.
export const postText = (port, path, text = '') => okJson(port, 'POST', path, text);
export const postJson = (port, path, value) => okJson(port, 'POST', path, JSON.stringify(value));

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls predicate (sync or async) until it returns a truthy value, which is returned.
// Errors thrown by the predicate count as "not yet".
export async function waitFor(predicate, timeoutMs = 5000, what = 'condition', intervalMs = 50) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    let value;
    try { value = await predicate(); } catch { value = undefined; }
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(intervalMs);
  }
}

// The stand-in's control file, once it has written it: {controlPort, pagePort, pid}.
export const readControlFile = (file, timeoutMs = 5000) =>
  waitFor(async () => JSON.parse(await readFile(file, 'utf8')), timeoutMs, `control file ${file}`);

// Keeps a child's failures from ending the test process: an error on the
// child (it could not be started) or on one of its streams (EPIPE when it
// exits before reading what is written to it) is recorded on child.failures
// instead of being thrown where nothing catches it. What the child did is
// judged from its exit and output.
export function guarded(child) {
  child.failures = [];
  child.on('error', (error) => child.failures.push(error));
  for (const stream of [child.stdin, child.stdout, child.stderr]) {
    stream?.on('error', (error) => child.failures.push(error));
  }
  return child;
}

// Collects the lines of a readable stream (without their line feeds) in `lines`.
export function collectLines(stream) {
  const lines = [];
  let pending = '';
  stream.setEncoding('utf8');
  stream.on('data', (chunk) => {
    const parts = (pending + chunk).split('\n');
    pending = parts.pop();
    lines.push(...parts);
  });
  return lines;
}

// Resolves {code, signal} when the child process has exited (at once if it already has).
export function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) {
    return Promise.resolve({ code: child.exitCode, signal: child.signalCode });
  }
  return new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
}

// Resolves the exit of child, or rejects after timeoutMs.
export function exitedWithin(child, timeoutMs) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`process ${child.pid} still running after ${timeoutMs} ms`)), timeoutMs);
  });
  return Promise.race([exited(child), timeout]).finally(() => clearTimeout(timer));
}
