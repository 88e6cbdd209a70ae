// What the end-to-end tests of velloran.exe under Wine share.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';

export const identifier = 'velloran.workspace';

// %LOCALAPPDATA%\velloran.workspace of the prefix's user, emptied.
export function localData(prefix) {
  const users = join(prefix, 'drive_c', 'users');
  const user = existsSync(users) ? readdirSync(users).find((name) => name !== 'Public') : undefined;
  assert.ok(user, 'the Wine prefix has a user');
  const folder = join(users, user, 'AppData', 'Local', identifier);
  rmSync(folder, { recursive: true, force: true });
  return { folder, windowsPath: `C:\\users\\${user}\\AppData\\Local\\${identifier}` };
}

// A failed test leaves no shell behind to hold the test run open.
export function killAll(started) {
  for (const child of started) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  started.clear();
}
