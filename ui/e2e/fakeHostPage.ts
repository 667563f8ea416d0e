// Bundled into an init script by the tests: installs the fake host with the
// scenario the test passes, before any script of the page runs.
import { createFakeHost } from '../src/fake-bridge/fakeHost';
import { type ComposerHost, type ComposerScenario, playComposer } from '../src/fake-bridge/composerScenario';
import { installRevisionedStore } from '../src/fake-bridge/revisionedStore';
import { playSignIn, type SignInScenario } from '../src/fake-bridge/signInScenario';
import { playThread, type ThreadScenario } from '../src/fake-bridge/threadScenario';

declare global {
  interface Window {
    __fakeHostSetup?: { commands: string[]; scenario: SignInScenario; composer?: ComposerScenario; thread?: ThreadScenario };
    __fakeHost?: ReturnType<typeof createFakeHost>;
    __composerHost?: ComposerHost;
  }
}

const setup = window.__fakeHostSetup;
if (setup) {
  const host = createFakeHost(setup.commands);
  playSignIn(host, setup.scenario);
  const store = setup.composer || setup.thread ? installRevisionedStore(host) : undefined;
  if (setup.composer) window.__composerHost = playComposer(host, setup.composer);
  if (setup.thread && store) playThread(host, store, setup.thread);
  window.__fakeHost = host;
  window.__CORVI_BRIDGE__ = host.bridge;
}
