// Bundled into an init script by the tests: installs the fake host with the
// scenario the test passes, before any script of the page runs.
import { createFakeHost } from '../src/fake-bridge/fakeHost';
import { playSignIn, type SignInScenario } from '../src/fake-bridge/signInScenario';

declare global {
  interface Window {
    __fakeHostSetup?: { commands: string[]; scenario: SignInScenario };
    __fakeHost?: ReturnType<typeof createFakeHost>;
  }
}

const setup = window.__fakeHostSetup;
if (setup) {
  const host = createFakeHost(setup.commands);
  playSignIn(host, setup.scenario);
  window.__fakeHost = host;
  window.__CORVI_BRIDGE__ = host.bridge;
}
