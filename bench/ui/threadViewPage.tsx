// The page the thread view benchmark drives: the virtualised thread and a
// plain list of the same turns, and a streamed answer revealed by the answer
// view against react-markdown rendering the whole text every frame.
import { useEffect, useMemo, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import { createRoot, type Root } from 'react-dom/client';
import ReactMarkdown from 'react-markdown';
import remarkGfm from 'remark-gfm';
import type { ConversationEvent, ThreadState } from '../../ui/src/conversation/model';
import { applyThreadEvent, deriveThreadState } from '../../ui/src/conversation/thread';
import { AnswerView } from '../../ui/src/thread/MessageViews';
import { ConversationThread } from '../../ui/src/thread/Thread';
import { cutTurns } from '../../ui/src/thread/turns';
import { TurnView } from '../../ui/src/thread/TurnView';
import { revealSpeed } from '../../ui/src/thread/reveal';

const NOW = Date.UTC(2026, 0, 2);
const at = (n: number, second = 0) => new Date(Date.UTC(2026, 0, 1) + n * 60_000 + second * 1000).toISOString();

// One turn of 20 events: prompt, context, thinking, reasoning, five tool
// calls, an answer with code, usage and the result.
function turnEvents(n: number, finished: boolean): ConversationEvent[] {
  const events: ConversationEvent[] = [
    { type: 'conversation.message', role: 'user', text: `Prompt ${n}: animate the title of shot ${n}`, createdAt: at(n) },
    { type: 'context.snapshot', projectName: 'Promo', compName: `Shot ${n}`, createdAt: at(n, 1) },
    { type: 'agent.thinking', label: 'Working…', phase: 'thinking' },
    { type: 'agent.reasoning.delta', delta: 'Reading the comp. ', createdAt: at(n, 2) },
    { type: 'agent.reasoning.delta', delta: 'Then the keys.', createdAt: at(n, 3) },
    { type: 'agent.reasoning.completed', createdAt: at(n, 4) },
  ];
  for (let tool = 0; tool < 5; tool += 1) {
    const id = `call-${n}-${tool}`;
    const read = tool < 2;
    events.push(
      { type: 'tool.started', call: { id, name: read ? 'Read' : 'ae_set_property', arguments: read ? { file_path: `/p/shot${n}/notes${tool}.md` } : { target: { comp: { name: `Shot ${n}` }, layer: { name: 'Title' } }, property: 'Position' }, startedAt: at(n, 5) } },
      { type: 'tool.completed', callId: id, result: { summary: 'Done', completedAt: at(n, 6) } },
    );
  }
  if (!finished) return events;
  events.push(
    { type: 'conversation.message', role: 'assistant', text: `Shot ${n} now **bounces**.\n\n- Position keys at 0, 12 and 24\n- Ease out\n\n\`\`\`js\nconst amp = ${n};\nwiggle(2, amp);\n\`\`\``, createdAt: at(n, 30) },
    { type: 'usage.reported', usage: { scope: 'turn', credits: 3, chargedCredits: 3, inputTokens: 900, outputTokens: 120 } },
    { type: 'task.completed', result: { title: 'AgentLoop Completed', summary: '', kind: 'turn', affectedItems: [], stats: [], followUps: [], completedAt: at(n, 40) } },
  );
  return events;
}

const conversation = (turns: number) => Array.from({ length: turns }, (_, n) => turnEvents(n, n < turns - 1)).flat();

let root: Root | undefined;
let setThread: ((change: (state: ThreadState) => ThreadState) => void) | undefined;
let setAnswer: ((text: string) => void) | undefined;
const container = () => document.getElementById('root')!;

function PlainList({ state }: { state: ThreadState }) {
  const turns = useMemo(() => cutTurns(state), [state]);
  return (
    <div data-testid="workspace-scroll" className="h-full overflow-y-auto">
      <div className="mx-auto w-full max-w-[800px] px-6">
        {turns.map((turn) => (
          <TurnView key={turn.key} turn={turn} now={NOW} stoppedTasks={0} />
        ))}
      </div>
    </div>
  );
}

function ThreadHost({ initial, plain }: { initial: ThreadState; plain: boolean }) {
  const [state, set] = useState(initial);
  setThread = set;
  return plain ? <PlainList state={state} /> : <ConversationThread state={state} conversationId="bench" running now={NOW} />;
}

// The peer: the same reveal pace, the whole shown text parsed every frame.
function PeerAnswer({ text }: { text: string }) {
  const [shown, setShown] = useState(0);
  const revealed = useRef(0);
  useEffect(() => {
    const speed = revealSpeed(text.length, revealed.current);
    let last = performance.now();
    let frame = 0;
    const step = (time: number) => {
      revealed.current = Math.min(text.length, revealed.current + (speed * (time - last)) / 1000);
      last = time;
      setShown(Math.floor(revealed.current));
      if (revealed.current < text.length) frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [text]);
  return (
    <div className="corvi-prose">
      <ReactMarkdown remarkPlugins={[remarkGfm]}>{text.slice(0, shown)}</ReactMarkdown>
    </div>
  );
}

function AnswerHost({ peer }: { peer: boolean }) {
  const [text, set] = useState('');
  setAnswer = set;
  return <div className="h-full overflow-y-auto p-6">{peer ? <PeerAnswer text={text} /> : <AnswerView text={text} streaming final />}</div>;
}

const frame = () => new Promise<number>((resolve) => requestAnimationFrame(resolve));

function mount(element: React.ReactNode) {
  root?.unmount();
  root = createRoot(container());
  flushSync(() => root!.render(element));
}

declare global {
  interface Window {
    bench: Record<string, (...args: never[]) => unknown>;
  }
}

window.bench = {
  // Mount a conversation of `turns` turns; ms until it is painted.
  async firstRender(turns: number, plain: boolean) {
    root?.unmount();
    const state = deriveThreadState(conversation(turns));
    await frame();
    const start = performance.now();
    mount(<ThreadHost initial={state} plain={plain} />);
    await frame();
    await frame();
    return performance.now() - start;
  },
  // Frame times scrolling from top to bottom, `stepPx` a frame (a fast fling).
  async scrollFrames(stepPx: number) {
    const element = document.querySelector<HTMLElement>('[data-testid="workspace-scroll"]')!;
    element.scrollTop = 0;
    await frame();
    let last = await frame();
    const times: number[] = [];
    while (element.scrollTop + element.clientHeight < element.scrollHeight - 1 && times.length < 5000) {
      element.scrollTop += stepPx;
      const now = await frame();
      times.push(now - last);
      last = now;
    }
    return times;
  },
  // Main-thread ms of applying one streamed delta to the latest turn and rendering it.
  deltaUpdate(index: number) {
    const start = performance.now();
    flushSync(() =>
      setThread!((state) =>
        applyThreadEvent(state, { type: 'conversation.message.delta', role: 'assistant', delta: `word${index} `, messageId: 'live', createdAt: at(9999) }),
      ),
    );
    return performance.now() - start;
  },
  mountAnswer(peer: boolean) {
    mount(<AnswerHost peer={peer} />);
  },
  // Streams `text` in chunks, one a frame, then waits `settleMs`.
  async streamAnswer(text: string, chunk: number, settleMs: number) {
    for (let end = chunk; end < text.length + chunk; end += chunk) {
      setAnswer!(text.slice(0, Math.min(end, text.length)));
      await frame();
    }
    await new Promise((resolve) => setTimeout(resolve, settleMs));
    return document.getElementById('root')!.textContent!.length;
  },
};
