// What the window's root and the sidebar's update button need of the update
// controller, which lives outside any view and is built beside the settings:
//
//   - `startPeriodicChecks()`: the first of the root's five loops; answers the
//     function that stops it;
//   - `subscribe(listener)`: calls the listener at once with the current
//     status and on every change; answers the function that unsubscribes;
//   - `downloadAndInstall()` and `restart()`: the button's two actions.
//
// Until the controller is plugged in (`setUpdateController`, at start-up) the
// status stays "idle", so the sidebar shows no update button.
import type { UpdateStatus } from '../workspace/UpdateButton';

export interface UpdateController {
  startPeriodicChecks(): () => void;
  subscribe(listener: (status: UpdateStatus) => void): () => void;
  downloadAndInstall(): Promise<unknown>;
  restart(): Promise<unknown>;
}

const idle: UpdateController = {
  startPeriodicChecks: () => () => {},
  subscribe: (listener) => {
    listener({ status: 'idle' });
    return () => {};
  },
  downloadAndInstall: async () => {},
  restart: async () => {},
};

let controller: UpdateController = idle;

export function setUpdateController(next: UpdateController): void {
  controller = next;
}

export const updateController = (): UpdateController => controller;
