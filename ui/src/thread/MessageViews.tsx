// What is said in a turn: the user's bubble with its chips and attachments,
// the agent's answer with its streamed reveal and footer, and the reasoning
// trace.
import { type ReactNode, memo, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import type { MessageAttachment } from '../conversation/model';
import { clockOrRelative, clockTime, elapsedMs, formatBytes, formatDuration } from '../conversation/formats';
import { useLocale, useTranslate } from '../foundation/locale';
import { Collapsible } from '../primitives/Collapsible';
import { Icon } from '../primitives/Icon';
import { Tooltip } from '../primitives/Tooltip';
import { useLocalCopyPresent } from '../composer/AttachmentChip';
import { AeReferenceChip, MessageReferenceChip, type ReferenceRead, SkillChip } from './chips';
import { CopyButton } from './CopyButton';
import { MarkdownView } from './Markdown';
import { ImageCard } from './MediaCards';
import { useReducedMotion } from './motion';
import { PathLink, TextWithPathLinks } from './PathLink';
import { type CodePoints, codePointsAfter, fenceSafeCut, indexAfterCodePoints, revealSpeed } from './reveal';
import { StatusMatrix } from './StatusMatrix';
import type { UsageLabel } from './usage';
import { storyboardMessage, userSegments } from './userText';
import { visibleName } from '../foundation/visibleText';

const isImageType = (type: string | undefined) => (type ?? '').startsWith('image/');
type LocalImage = MessageAttachment & { localPath: string };
const isLocalImage = (attachment: MessageAttachment): attachment is LocalImage => isImageType(attachment.type) && Boolean(attachment.localPath);

function ImageAttachment({ attachment }: { attachment: LocalImage }) {
  const present = useLocalCopyPresent(attachment.localPath);
  if (!present) return <FileAttachment attachment={attachment} cleared />;
  return <ImageCard path={attachment.localPath} alt={attachment.name} thumbnailSize={112} />;
}

function FileAttachment({ attachment, cleared }: { attachment: MessageAttachment; cleared?: boolean }) {
  const tr = useTranslate();
  const present = useLocalCopyPresent(cleared ? undefined : attachment.localPath);
  const gone = cleared || !present;
  const status = attachment.uploadStatus ? tr(`thread.upload.${attachment.uploadStatus}`) : undefined;
  const line = gone
    ? tr('composer.attachment.localCopyCleared')
    : [attachment.type || tr('thread.message.file'), attachment.size ? formatBytes(attachment.size) : undefined, status]
        .filter(Boolean)
        .join(' · ');
  return (
    <div className="flex items-center gap-2 rounded-lg bg-surface-container px-2 py-1 text-body-sm">
      <Icon name={isImageType(attachment.type) ? 'image' : 'draft'} className="text-on-surface-variant" />
      <span className="min-w-0">
        <span className="block truncate text-on-surface">{visibleName(attachment.name)}</span>
        <span className="block text-label-sm text-on-surface-variant">{line}</span>
      </span>
      {attachment.serverAttachmentId && <Icon name="cloud_done" className="!text-[16px] text-on-surface-variant" />}
    </div>
  );
}

export const UserMessageView = memo(function UserMessageView({
  text,
  attachments = [],
  references = [],
  steer,
  createdAt,
  now,
}: {
  text: string;
  attachments?: MessageAttachment[];
  references?: ReferenceRead[];
  steer?: boolean;
  createdAt?: string;
  now: number;
}) {
  const tr = useTranslate();
  const locale = useLocale();
  const storyboard = storyboardMessage(text);
  if (storyboard?.kind === 'confirmed') {
    return (
      <div className="flex justify-end">
        <span data-testid="storyboard-confirmation-chip" className="rounded-full bg-surface-container-high px-2 py-0.5 text-label-sm text-on-surface-variant">
          {tr('thread.storyboard.confirmationMessage')}
        </span>
      </div>
    );
  }
  const shownText = storyboard ? tr('thread.storyboard.revisionMessage', { feedback: storyboard.feedback }) : text;
  const segments = storyboard ? [{ kind: 'text' as const, text: shownText }] : userSegments(text, references, attachments);
  const listed = attachments.filter((attachment) => attachment.source !== 'message');
  const images = listed.filter(isLocalImage);
  const files = listed.filter((attachment) => !isLocalImage(attachment));
  const time = Date.parse(createdAt ?? '') > 0 ? clockOrRelative(locale, createdAt, now) : undefined;
  return (
    <div className="group flex flex-col items-end gap-1">
      <div data-testid="user-message" className="max-w-[min(78%,600px)] rounded-2xl bg-surface-container-high px-3 py-2 text-body-md text-on-surface">
        {steer && <div className="mb-0.5 text-label-sm text-primary">{tr('composer.queue.steer')}</div>}
        <div className="whitespace-pre-wrap [overflow-wrap:anywhere]">
          {segments.map((segment, index) => {
            switch (segment.kind) {
              case 'text':
                return <TextWithPathLinks key={index} text={segment.text} />;
              case 'path':
                return <PathLink key={index} path={segment.path} />;
              case 'reference':
                return <MessageReferenceChip key={index} read={segment.read} />;
              case 'skill':
                return <SkillChip key={index} name={segment.name} />;
              default:
                return <AeReferenceChip key={index} {...segment.target} />;
            }
          })}
        </div>
        {images.length > 0 && (
          <div data-testid="message-image-attachments" className="mt-2 flex flex-wrap gap-2">
            {images.map((attachment) => (
              <ImageAttachment key={attachment.id} attachment={attachment} />
            ))}
          </div>
        )}
        {files.length > 0 && (
          <div className="mt-2 flex flex-col gap-1">
            {files.map((attachment) => (
              <FileAttachment key={attachment.id} attachment={attachment} />
            ))}
          </div>
        )}
      </div>
      <div className="flex items-center gap-1 text-label-sm text-on-surface-variant opacity-0 transition-opacity group-focus-within:opacity-100 group-hover:opacity-100">
        <CopyButton text={shownText} label={tr('thread.message.copy')} compact />
        <span>
          {tr('thread.message.you')}
          {time ? ` · ${time}` : ''}
        </span>
      </div>
    </div>
  );
});

// How much of a streamed answer to show: the reveal runs on animation frames
// in code points, its speed catching up with the backlog in about 0.8 s.
function useReveal(text: string, streaming: boolean): { shown: string; lagging: boolean } {
  const reduced = useReducedMotion();
  const [animate] = useState(streaming);
  const active = animate && !reduced;
  const state = useRef({ revealed: 0, speed: 50, from: { count: 0, index: 0 }, text: '' });
  const [count, setCount] = useState(0);
  // Code points counted so far, so a growing text counts only what it adds.
  const counted = useRef<{ text: string; points?: CodePoints }>({ text: '' });
  const target = useMemo(() => {
    if (!active) return 0;
    const points = codePointsAfter(text, text.startsWith(counted.current.text) ? counted.current.points : undefined);
    counted.current = { text, points };
    return points.count;
  }, [active, text]);
  useEffect(() => {
    if (!active) return;
    const reveal = state.current;
    if (!text.startsWith(reveal.text)) reveal.from = { count: 0, index: 0 };
    reveal.text = text;
    reveal.speed = revealSpeed(target, reveal.revealed);
    if (reveal.revealed >= target) return;
    let frame = 0;
    let last = performance.now();
    const step = (at: number) => {
      reveal.revealed = Math.min(target, reveal.revealed + (reveal.speed * (at - last)) / 1000);
      last = at;
      setCount(Math.floor(reveal.revealed));
      if (reveal.revealed < target) frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [active, text, target]);
  if (!active) return { shown: text, lagging: false };
  const index = indexAfterCodePoints(text, count, state.current.from);
  state.current.from = { count, index };
  return { shown: text.slice(0, fenceSafeCut(text, index, streaming)), lagging: count < target };
}

export interface AnswerProps {
  text: string;
  createdAt?: string;
  streaming?: boolean;
  final?: boolean;
  completed?: boolean;
  copyText?: string;
  duration?: string;
  credits?: UsageLabel;
  finishedAt?: string;
  deliverables?: ReactNode;
}

export const AnswerView = memo(function AnswerView({
  text,
  createdAt,
  streaming = false,
  final = false,
  completed,
  copyText,
  duration,
  credits,
  finishedAt,
  deliverables,
}: AnswerProps) {
  const tr = useTranslate();
  const { shown, lagging } = useReveal(text, streaming);
  const busy = streaming || lagging;
  const time = clockTime(finishedAt ?? createdAt);
  return (
    <div
      data-testid={final ? 'final-answer' : 'assistant-message'}
      data-streaming={busy || undefined}
      className={`group ${final ? 'text-on-surface' : 'text-on-surface-variant'}`}
    >
      <MarkdownView text={shown} streaming={busy} />
      {final && !busy && (
        <>
          {deliverables}
          <div className="mt-1.5 flex flex-wrap items-center gap-2 text-label-sm text-on-surface-variant">
            <CopyButton text={copyText ?? text} label={tr('thread.message.copyAnswer')} compact />
            {completed && (
              <span title={tr('thread.message.completed')} aria-label={tr('thread.message.completed')} role="img">
                <Icon name="check_circle" className="corvi-icon-filled !text-[15px] text-success" />
              </span>
            )}
            {duration && (
              <span data-testid="answer-duration" className="inline-flex items-center gap-0.5">
                <Icon name="timer" className="!text-[15px]" />
                {duration}
              </span>
            )}
            {credits && (
              <Tooltip content={credits.title}>
                <span data-testid="turn-usage" data-billing-mode={credits.billingMode} tabIndex={0} className="inline-flex items-center gap-0.5">
                  <Icon name="toll" className="!text-[15px]" />
                  {credits.label}
                </span>
              </Tooltip>
            )}
            {time && (
              <span data-testid="answer-time" className="opacity-0 transition-opacity group-hover:opacity-100">
                · {time}
              </span>
            )}
          </div>
        </>
      )}
    </div>
  );
});

export interface Trace {
  text: string;
  startedAt?: string;
  completedAt?: string;
  streaming: boolean;
}

export const ReasoningTraceView = memo(function ReasoningTraceView({ trace, now }: { trace: Trace; now: number }) {
  const tr = useTranslate();
  const [chosen, setChosen] = useState<boolean>();
  const open = chosen ?? trace.streaming;
  const body = useRef<HTMLDivElement>(null);
  const ms = elapsedMs(trace.startedAt, trace.streaming ? now : trace.completedAt);
  const duration = formatDuration(ms);
  const text = trace.text.trim();
  useLayoutEffect(() => {
    if (trace.streaming && body.current) body.current.scrollTop = body.current.scrollHeight;
  }, [text, trace.streaming, open]);
  const title = trace.streaming
    ? tr('thread.reasoning.thinking')
    : duration
      ? tr('thread.reasoning.thoughtFor', { duration })
      : tr('thread.reasoning.thought');
  const trigger = (
    <button type="button" aria-expanded={open} className="inline-flex items-center gap-1.5 rounded-md py-0.5 hover:text-on-surface">
      <StatusMatrix state={trace.streaming ? 'running' : 'done'} />
      <span>{title}</span>
      {trace.streaming && duration && <span className="text-on-surface-variant">{duration}</span>}
      <Icon name="expand_more" className={`!text-[16px] transition-transform ${open ? 'rotate-180' : ''}`} />
    </button>
  );
  return (
    <div data-testid="reasoning-trace" className="text-body-sm text-on-surface-variant">
      <Collapsible open={open} onOpenChange={setChosen} trigger={trigger}>
        <div
          ref={body}
          className={`mt-1 whitespace-pre-wrap border-l-2 border-outline-variant/60 pl-3 ${
            trace.streaming ? `max-h-[7rem] overflow-hidden ${text.length > 280 ? 'corvi-fade-top' : ''}` : 'max-h-[18rem] overflow-auto'
          }`}
        >
          {text || tr('thread.reasoning.empty')}
        </div>
      </Collapsible>
    </div>
  );
});
