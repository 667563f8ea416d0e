// What a window's page puts in place before its view first renders, loaded
// with the view's chunk rather than with the page's first script (it needs
// the workspace's store): the stand-ins for the agent loop's hooks and the
// quick window's hand-off. The agent loop itself loads through here, so its
// hooks always land after the stand-ins.
// The views' style sheet comes with this chunk, which every window's view
// needs, and is in before the chunk runs.
import '../boot/views.css';
import { deferAgentLoop, loadAgentLoop } from './agentLoop';
import { installQuickHandoff } from '../quick/handoff';

let started = false;

export function startWindow(): void {
  if (started) return;
  started = true;
  deferAgentLoop();
  installQuickHandoff();
}

export function loadStartedAgentLoop(): Promise<void> {
  startWindow();
  return loadAgentLoop();
}
