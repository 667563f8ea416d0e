// The small formats every thread view shares: durations, byte sizes, clock
// times, numbers, cut texts, and copying to the clipboard.
import { type Locale, relativeTime } from '../foundation/locale';
import { codePoints } from './values';

const usable = (ms: number | undefined): ms is number => ms !== undefined && Number.isFinite(ms) && ms >= 0;

// 840ms, 3.2s, 42s, 1m 15s.
export function formatDuration(ms: number | undefined | null): string | undefined {
  if (ms === null || !usable(ms)) return undefined;
  if (ms < 1000) return `${Math.round(ms)}ms`;
  if (ms < 60_000) {
    const seconds = ms / 1000;
    return seconds < 10 ? `${seconds.toFixed(1)}s` : `${Math.round(seconds)}s`;
  }
  const minutes = Math.floor(ms / 60_000);
  const seconds = Math.round((ms - minutes * 60_000) / 1000);
  return `${minutes}m ${String(seconds).padStart(2, '0')}s`;
}

function timeOf(value: unknown): number | undefined {
  if (typeof value === 'number') return Number.isFinite(value) ? value : undefined;
  if (typeof value !== 'string') return undefined;
  const parsed = Date.parse(value);
  return Number.isNaN(parsed) ? undefined : parsed;
}

export function elapsedMs(start: unknown, end: unknown): number | undefined {
  const from = typeof start === 'string' ? timeOf(start) : undefined;
  const to = timeOf(end);
  if (from === undefined || to === undefined || to < from) return undefined;
  return to - from;
}

export function clockTime(time: unknown): string | undefined {
  const at = timeOf(time);
  if (at === undefined) return undefined;
  const date = new Date(at);
  return `${String(date.getHours()).padStart(2, '0')}:${String(date.getMinutes()).padStart(2, '0')}`;
}

const HOUR_MS = 3_600_000;

// Within an hour the relative time, else the clock time.
export function clockOrRelative(locale: Locale, time: unknown, now: number = Date.now()): string | undefined {
  const at = timeOf(time);
  if (at === undefined) return undefined;
  return Math.abs(now - at) <= HOUR_MS ? relativeTime(locale, at, now) : clockTime(at);
}

export function formatNumber(locale: Locale, n: number): string {
  try {
    return new Intl.NumberFormat(locale).format(n);
  } catch {
    return String(n);
  }
}

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB'] as const;

// 0 B, 512 B, 1.5 KB, 10 KB, 3.2 GB.
export function formatBytes(n: number): string {
  if (!(n > 0)) return '0 B';
  let unit = 0;
  while (unit < BYTE_UNITS.length - 1 && n >= 1024 ** (unit + 1)) unit += 1;
  const value = n / 1024 ** unit;
  const shown = value >= 10 || unit === 0 ? Math.round(value).toString() : value.toFixed(1);
  return `${shown} ${BYTE_UNITS[unit]}`;
}

export function truncateText(value: string, n: number): string {
  const characters = codePoints(value);
  return characters.length > n ? `${characters.slice(0, Math.max(0, n - 1)).join('')}…` : value;
}

export async function copyText(value: string): Promise<void> {
  if (navigator.clipboard?.writeText) {
    await navigator.clipboard.writeText(value);
    return;
  }
  const field = document.createElement('textarea');
  field.value = value;
  field.readOnly = true;
  field.setAttribute('aria-hidden', 'true');
  Object.assign(field.style, { position: 'fixed', left: '-9999px', top: '0', opacity: '0' });
  document.body.append(field);
  try {
    field.select();
    const copied = typeof document.execCommand === 'function' && document.execCommand('copy');
    if (!copied) throw new Error('Clipboard copy failed.');
  } finally {
    field.remove();
  }
}
