// Keeping the thread pinned to its newest content while the user has not
// scrolled away, and telling when new content arrived out of sight.
export const FOLLOW_DISTANCE = 80;
export const JUMP_DELAY_MS = 80;
const DEFAULT_CLEARANCE = 560;

export function composerClearance(element: HTMLElement): number {
  const value = Number.parseFloat(getComputedStyle(element).getPropertyValue('--corvi-composer-dock-clearance'));
  return Number.isFinite(value) ? value : DEFAULT_CLEARANCE;
}

export function bottomTarget(element: HTMLElement): number {
  const target = element.scrollHeight - element.clientHeight - Math.min(48, composerClearance(element));
  return Math.max(0, target);
}

export class ScrollFollow {
  following = true;
  highest = 0;
  private timer: ReturnType<typeof setTimeout> | undefined;
  // Where the follow itself last put the area. The scroll event of that jump
  // may arrive after the content has grown again; it is not the user
  // scrolling away.
  private jumpedTo: number | undefined;

  constructor(
    private readonly element: () => HTMLElement | null,
    private readonly showButton: (shown: boolean) => void,
  ) {}

  private distance(element: HTMLElement): number {
    return bottomTarget(element) - element.scrollTop;
  }

  reset(): void {
    this.following = true;
    this.highest = 0;
    this.showButton(false);
  }

  // After new content: follow it, or say it is there.
  decide(): void {
    const element = this.element();
    if (!element) return;
    if (this.distance(element) < FOLLOW_DISTANCE) this.following = true;
    if (!this.following) {
      if (bottomTarget(element) > this.highest + FOLLOW_DISTANCE) this.showButton(true);
      return;
    }
    clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      const current = this.element();
      if (this.following && current) this.toBottom(current);
    }, JUMP_DELAY_MS);
  }

  scrolled(): void {
    const element = this.element();
    if (!element) return;
    const own = element.scrollTop === this.jumpedTo;
    this.jumpedTo = undefined;
    this.following = (own && this.following) || this.distance(element) < FOLLOW_DISTANCE;
    this.highest = Math.max(this.highest, element.scrollTop);
    if (this.following) this.showButton(false);
  }

  stop(): void {
    this.following = false;
  }

  jump(): void {
    const element = this.element();
    this.following = true;
    this.showButton(false);
    if (element) this.toBottom(element);
  }

  private toBottom(element: HTMLElement): void {
    element.scrollTop = bottomTarget(element);
    this.jumpedTo = element.scrollTop;
  }

  dispose(): void {
    clearTimeout(this.timer);
  }
}
