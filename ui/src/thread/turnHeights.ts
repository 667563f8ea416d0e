// Heights of the thread's turns for the virtualiser. A turn not yet measured
// is estimated at the mean height of the turns measured so far (each counted
// once, at its latest size), and keeps that estimate until it is measured
// itself. At the bottom of a long conversation nearly every turn lies above
// the view, so estimates that moved with each measurement (the growing turn
// of a streamed answer is measured again and again) would shift the whole
// list by thousands of pixels and carry the view away from the newest turn.
export const FIRST_ESTIMATE = 240;

export class TurnHeights {
  private readonly measured = new Map<string, number>();
  private readonly estimated = new Map<string, number>();
  private total = 0;

  estimate(key: string): number {
    let size = this.estimated.get(key);
    if (size === undefined) {
      size = this.measured.size > 0 ? this.total / this.measured.size : FIRST_ESTIMATE;
      this.estimated.set(key, size);
    }
    return size;
  }

  measure(key: string, size: number): number {
    this.total += size - (this.measured.get(key) ?? 0);
    this.measured.set(key, size);
    return size;
  }
}
