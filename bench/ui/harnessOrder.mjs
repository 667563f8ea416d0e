// Putting a host-mode session's harness events in order (what every turn's
// listener runs on each "corvi-harness-event"). Cases, each "ours" against a
// "peer" measured in the same run:
//   - 10,000 events arriving with neighbours swapped, handed on one by one as
//     soon as their turn comes, against sorting the same 10,000 once they
//     have all arrived (the least any ordering must do);
//   - the same 10,000 events against 1,000 (how it grows).
// Prints "<case>: ours/peer = X.XX (ours …, peer …)".
//
//   node bench/ui/harnessOrder.mjs [rounds]
import { loadUiModule } from './loadModule.mjs';
import { medianMs, report } from './ratio.mjs';

const rounds = Number(process.argv[2] ?? 7);
const { EventOrder } = await loadUiModule('src/agent/eventOrder.ts');

// Sequences 1..count, every second pair after the first swapped in arrival.
function arrivals(count) {
  const events = Array.from({ length: count }, (_, n) => ({
    sessionId: 's',
    runId: 'r',
    generation: 1,
    sequence: n + 1,
    type: 'assistant.delta',
    payload: {},
  }));
  for (let n = 2; n + 1 < count; n += 4) [events[n], events[n + 1]] = [events[n + 1], events[n]];
  return events;
}

function ordered(events) {
  const order = new EventOrder(undefined, () => 'host');
  let handled = 0;
  for (const event of events) handled += order.accept(event).length;
  if (handled !== events.length) throw new Error(`handed on ${handled} of ${events.length}`);
}

function sorted(events) {
  const copy = [...events].sort((a, b) => a.sequence - b.sequence);
  if (copy.length !== events.length) throw new Error('lost events');
}

const time = (run, repeat) => medianMs(rounds, run, repeat);

const large = arrivals(10_000);
const small = arrivals(1_000);
report('in-order hand-on vs one sort, 10,000 events', time(() => ordered(large), 20), time(() => sorted(large), 20));
report('in-order hand-on, 10,000 vs 1,000 events', time(() => ordered(large), 20), time(() => ordered(small), 20));
