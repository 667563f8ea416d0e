// Waits a benchmark page times with: a selector shown or gone, checked once a
// frame, and the next frame painted.
export const painted = () => new Promise<void>((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));

export async function until(found: () => boolean): Promise<void> {
  while (!found()) await new Promise((resolve) => requestAnimationFrame(resolve));
}

export const present = (css: string) => () => document.querySelector(css) !== null;
export const gone = (css: string) => () => document.querySelector(css) === null;
