// After Effects does not run on Linux; the simulated project stands for it.
// While this runtime runs, it listens on a socket in the folder the desktop
// shares with the After Effects panel, and the desktop counts the process
// listening there as After Effects' main process (src/platform). Nothing is
// said on the socket: a connection is closed as soon as it is taken. A
// socket left behind by a runtime that stopped refuses connections, which
// reads as closed. CORVI_RUNTIME_STAND_IN_CASE="AE Closed" plays After
// Effects closed: nothing listens.

import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const SOCKET_NAME = 'stand-in-after-effects.sock';

// The bridge folder as the desktop finds it: CORVI_AE_BRIDGE_DIR, else
// Corvi/Vexaron_Bridge in the XDG data folder.
function bridgeDir() {
  const given = process.env.CORVI_AE_BRIDGE_DIR?.trim();
  if (given) return given;
  const dataHome = process.env.XDG_DATA_HOME;
  return path.join(dataHome?.startsWith('/') ? dataHome : path.join(os.homedir(), '.local', 'share'), 'Corvi', 'Vexaron_Bridge');
}

// Resolves once After Effects counts as running, or as closed when the
// socket cannot be made.
export function announceAfterEffects(standInCase) {
  if (process.platform !== 'linux' || standInCase === 'AE Closed') return Promise.resolve();
  const folder = bridgeDir();
  const socketPath = path.join(folder, SOCKET_NAME);
  const closed = (error) => process.stderr.write(`stand-in Corvi Runtime: After Effects counts as closed: ${error.message}\n`);
  try {
    fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
    fs.rmSync(socketPath, { force: true });
  } catch (error) {
    closed(error);
    return Promise.resolve();
  }
  const server = net.createServer((connection) => connection.destroy());
  // The runtime lives as long as its input; the socket does not hold it.
  server.unref();
  return new Promise((resolve) => {
    server.once('error', (error) => {
      closed(error);
      resolve();
    });
    server.listen(socketPath, resolve);
  });
}
