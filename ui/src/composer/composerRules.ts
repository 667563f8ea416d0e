// What the composer card shows, worked out from the store and its own state:
// which of stop, queue and send it offers, whether sending is possible, and
// the space the thread keeps free below it.
import type { AeReference, ComposerAttachment } from '../stores/composerDraft';

export const CLEARANCE_VARIABLE = '--corvi-composer-dock-clearance';
export const FOCUS_DELAY_MS = 100;
// The slash menu reloads the Skill list when it is older than this.
export const SKILL_MENU_MAX_AGE_MS = 10_000;

// "@t" as a word of its own in what remains once the chips' texts are taken out.
export function timeReferencePending(value: string, displayTexts: readonly string[]): boolean {
  let rest = value;
  for (const text of displayTexts) rest = rest.replace(text, '');
  return /(?:^|\s)@t(?:\s|$)/.test(rest);
}

// A frame reference shows its own chip in the text, so its image is not repeated in the strip.
export function stripAttachments(attachments: readonly ComposerAttachment[], references: readonly AeReference[]): ComposerAttachment[] {
  return attachments.filter(
    (attachment) => !attachment.localPath || !references.some((reference) => reference.kind === 'frame' && reference.target?.image === attachment.localPath),
  );
}

export interface ControlFacts {
  // This conversation runs the window's turn.
  runningHere: boolean;
  otherRunning: boolean;
  // Answering a plan approval with a revision: a running turn does not count.
  revising: boolean;
  text: string;
  canSubmit: boolean;
  canCancel: boolean;
  timePending: boolean;
  busy: boolean;
  blocked: boolean;
}

export interface Controls {
  // The one round stop button, a separate stop icon beside the send button, or none.
  stop: 'main' | 'separate' | 'none';
  send?: { icon: 'arrow_upward' | 'playlist_add'; label: 'composer.send' | 'composer.queue.send'; disabled: boolean };
  stopDisabled: boolean;
  // A send now waits in the queue.
  queueing: boolean;
}

export function composerControls(facts: ControlFacts): Controls {
  const runningHere = facts.runningHere && !facts.revising;
  const queueing = runningHere || facts.otherRunning;
  const disabled = !facts.text || (!facts.canSubmit && !facts.revising) || facts.timePending || facts.busy || facts.blocked;
  const stopDisabled = !facts.canCancel;
  if (runningHere && !facts.text) return { stop: 'main', stopDisabled, queueing };
  if (queueing) {
    return { stop: runningHere ? 'separate' : 'none', send: { icon: 'playlist_add', label: 'composer.queue.send', disabled }, stopDisabled, queueing };
  }
  return { stop: 'none', send: { icon: 'arrow_upward', label: 'composer.send', disabled }, stopDisabled, queueing };
}

// The dock's height plus 48 px, rounded up, at most 60 % of the window.
export function dockClearance(dockHeight: number, windowHeight: number): number {
  return Math.max(0, Math.min(Math.ceil(dockHeight + 48), Math.floor(windowHeight * 0.6)));
}

// "Corvi Lite" and "Corvi Pro" for the two tiers, however their labels are written.
export function modelLabel(label: string): string {
  const tier = /^corvi[-\s](lite|pro)$/i.exec(label.trim());
  return tier ? `Corvi ${tier[1]!.charAt(0).toUpperCase()}${tier[1]!.slice(1).toLowerCase()}` : label;
}
