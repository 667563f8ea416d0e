// Native session writes run one after another in the order they were asked
// for. Each leaves a record so a later write knows which generation the file
// will be at when its turn comes.
export interface WriteRecord {
  local: number;
  previous: WriteRecord | undefined;
  committed?: number;
}

export function createWriteChain() {
  let last: WriteRecord | undefined;
  let tail: Promise<unknown> = Promise.resolve();
  let pending = 0;

  return {
    append(local: number): WriteRecord {
      last = { local, previous: last };
      return last;
    },
    // The committed generation of the nearest earlier write, else `fallback`.
    expectedFor(record: WriteRecord, fallback: number | undefined): number | undefined {
      for (let earlier = record.previous; earlier; earlier = earlier.previous) {
        if (earlier.committed !== undefined) return earlier.committed;
      }
      return fallback;
    },
    // Stale records name generations the file has left behind.
    forget(): void {
      last = undefined;
    },
    run<T>(work: () => Promise<T>): Promise<T> {
      pending += 1;
      const result = tail.then(work);
      tail = result.catch(() => {}).finally(() => {
        pending -= 1;
      });
      return result;
    },
    async idle(): Promise<void> {
      while (pending > 0) await tail;
    },
  };
}
