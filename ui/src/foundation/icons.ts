// The Lucide icon collection (names mapped to SVG bodies on a 24 × 24 grid,
// aliases mapped to their parent icon). It is large, so it is its own module,
// fetched the first time something asks for it.
export interface IconCollection {
  prefix: string;
  icons: Record<string, { body: string; width?: number; height?: number }>;
  aliases?: Record<string, { parent: string }>;
  width?: number;
  height?: number;
}

let pending: Promise<IconCollection> | undefined;

export function loadIconCollection(): Promise<IconCollection> {
  pending ??= import('@iconify-json/lucide/icons.json').then((module) => module.default);
  // A failed load is not cached, so a later call tries again.
  pending.catch(() => {
    pending = undefined;
  });
  return pending;
}
