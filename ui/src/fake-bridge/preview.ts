// The development server's stand-in for the desktop host: a fake bridge
// answering the sign-in flow ("?scenario=legacy" and the like pick a
// variant), the conversation store and what the composer reads.
import commandList from '../../../src/shell/app_commands.json?raw';
import { commandNames, createFakeHost } from './fakeHost';
import { playComposer } from './composerScenario';
import { installRevisionedStore } from './revisionedStore';
import { playSignIn, type SignInScenario } from './signInScenario';

export function installPreviewHost(): void {
  const host = createFakeHost(commandNames(commandList));
  const readiness = new URLSearchParams(window.location.search).get('scenario');
  const scenario: SignInScenario = readiness === 'legacy' || readiness === 'down' ? { readiness } : {};
  playSignIn(host, scenario);
  installRevisionedStore(host);
  playComposer(host);
  window.__CORVI_BRIDGE__ = host.bridge;
}
