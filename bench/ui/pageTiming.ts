// Timing inside a benchmark page: an action, until what it shows is in the
// page and painted; selectors shown or gone, checked once a frame.
export const painted = () => new Promise<void>((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));

export async function until(found: () => boolean): Promise<void> {
  while (!found()) await new Promise((resolve) => requestAnimationFrame(resolve));
}

export async function timed(act: () => void, shown: () => boolean): Promise<number> {
  const start = performance.now();
  act();
  await until(shown);
  await painted();
  return performance.now() - start;
}

export const present = (css: string) => () => document.querySelector(css) !== null;
export const gone = (css: string) => () => document.querySelector(css) === null;
