// The Markdown view every long agent text goes through. Raw HTML stays text,
// addresses pass the URL rule, links open outside the window, images load
// only from inline data, and finished blocks of a streaming text render once.
// Only what lies within the Markdown bound is parsed, within a time budget;
// the rest shows as plain text.
import { type ComponentProps, Fragment, type MouseEvent, memo, type ReactElement, type ReactNode, useMemo, useRef } from 'react';
import Markdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { isDesktopHost } from '../foundation/commands';
import { openInSystemBrowser } from '../foundation/browser';
import { Icon } from '../primitives/Icon';
import { AeReferenceChip } from './chips';
import { CodeBlock } from './CodeBlock';
import { parseAeReferenceUrl, tokensToLinks } from './aeTokens';
import { PathLink } from './PathLink';
import { isLocalPath } from './paths';
import { boundMarkdown, type MarkdownSegment } from './markdownBound';
import { markdownBlocks, markdownBlocksAfter, pairSafeEnd, paragraphCuts } from './reveal';
import { remarkPaths } from './remarkPaths';
import { decodedUrl, isInlineImage, opensOutside, safeUrl } from './urls';

function openOutside(event: MouseEvent, url: string) {
  event.preventDefault();
  if (isDesktopHost()) void openInSystemBrowser(url).catch(() => {});
  else window.open(url, '_blank', 'noopener,noreferrer');
}

export function MarkdownLink({ href = '', children }: { href?: string; children?: ReactNode }) {
  const decoded = decodedUrl(href);
  if (isLocalPath(decoded)) return <PathLink path={decoded} />;
  const target = parseAeReferenceUrl(href);
  if (target) return <AeReferenceChip {...target} />;
  if (href.startsWith('#')) return <a href={href}>{children}</a>;
  return (
    <a
      href={href}
      target="_blank"
      rel="noreferrer"
      onClick={opensOutside(href) ? (event) => openOutside(event, href) : undefined}
    >
      {children}
    </a>
  );
}

const textOf = (children: ReactNode): string =>
  Array.isArray(children) ? children.map(textOf).join('') : typeof children === 'string' ? children : '';

const components: Components = {
  a: ({ href, children }) => <MarkdownLink href={href}>{children}</MarkdownLink>,
  pre: ({ children }) => <>{children}</>,
  code: ({ className, children }) => {
    const language = /language-(\S+)/.exec(className ?? '')?.[1];
    const text = textOf(children);
    if (language || text.includes('\n')) return <CodeBlock code={text.replace(/\n$/, '')} language={language} />;
    if (isLocalPath(text)) return <PathLink path={text} />;
    return <code>{children}</code>;
  },
  table: ({ children }) => (
    <div className="my-2 w-full overflow-x-auto rounded-lg border border-outline-variant/60">
      <table className="w-full border-collapse text-body-sm [&_td]:border-t [&_td]:border-outline-variant/40 [&_td]:px-2 [&_td]:py-1 [&_th]:px-2 [&_th]:py-1 [&_th]:text-left [&_th]:font-medium">
        {children}
      </table>
    </div>
  ),
  input: ({ type, checked }: ComponentProps<'input'>) =>
    type === 'checkbox' ? (
      <Icon
        name={checked ? 'check_box' : 'check_box_outline_blank'}
        className={`mr-1 align-[-4px] !text-[16px] ${checked ? 'corvi-icon-filled text-success' : 'text-on-surface-variant'}`}
      />
    ) : null,
  img: ({ src, alt }) => {
    const source = typeof src === 'string' ? src : '';
    if (isInlineImage(source)) return <img src={source} alt={alt ?? ''} className="max-w-full rounded-lg" />;
    return <MarkdownLink href={source}>{alt || source}</MarkdownLink>;
  },
};

const remarkPlugins = [remarkGfm, remarkPaths];
const urlTransform = (url: string, key: string) => (key === 'src' && isInlineImage(url) ? url : safeUrl(url));

// Parsing time one view may spend on a render. A model's longest ordinary
// answer parses in about 0.9 s under the heaviest load measured (7 ms per
// KB at a load of 40 on 15 cores, 128 KB), an idle machine in a tenth of
// that; a view past the budget shows its remaining segments as plain text.
const PARSE_BUDGET_MS = 1000;

// Segments whose parse alone ran past the budget: plain from then on.
const overBudget = new Set<string>();

// Parsing time the growing last block of a streaming text may take on one
// frame. That block is parsed again with every piece, so one that takes
// longer (a paragraph of many KB without a blank line) would hold each frame
// for that long; it and what it grows into show as plain text until the
// text is finished, which is then parsed once under the view's budget.
const STREAMING_PARSE_MS = 16;

// Plain text in pieces of about 8 KB, cut at a line end where there is
// one, else after a space, laid out only when near the view: a megabyte of
// text laid out whole holds the page for a second.
const PLAIN_PIECE = 8192;

function plainPieces(text: string): string[] {
  const pieces: string[] = [];
  let start = 0;
  while (text.length - start > PLAIN_PIECE) {
    let end = text.lastIndexOf('\n', start + PLAIN_PIECE - 1) + 1;
    if (end <= start) end = text.lastIndexOf(' ', start + PLAIN_PIECE - 1) + 1;
    if (end <= start) end = pairSafeEnd(text, start + PLAIN_PIECE);
    pieces.push(text.slice(start, end));
    start = end;
  }
  pieces.push(text.slice(start));
  return pieces;
}

const plainSegment = (text: string) => (
  <div data-testid="markdown-plain" className="whitespace-pre-wrap break-words">
    {plainPieces(text).map((piece, index) => (
      <div key={index} className="[contain-intrinsic-size:auto_600px] [content-visibility:auto]">
        {piece}
      </div>
    ))}
  </div>
);

// The segment parsed, or plain past the budget; `spent` is the time the parse took.
function parseSegment(source: string, budget: { left: number }): { element: ReactElement; spent: number } {
  if (budget.left <= 0 || overBudget.has(source)) return { element: plainSegment(source), spent: 0 };
  const start = performance.now();
  const element = Markdown({ children: source, remarkPlugins, components, urlTransform });
  const spent = performance.now() - start;
  budget.left -= spent;
  if (spent <= PARSE_BUDGET_MS) return { element, spent };
  if (overBudget.size >= 64) overBudget.clear();
  overBudget.add(source);
  return { element: plainSegment(source), spent };
}

interface Split {
  text: string;
  blocks: string[];
  head: string;
  cuts: number[];
  bounded: Map<string, MarkdownSegment[]>;
}

const unsplit: Split = { text: '', blocks: [], head: '', cuts: [], bounded: new Map() };

export const MarkdownView = memo(function MarkdownView({
  text,
  streaming = false,
  className = '',
}: {
  text: string;
  streaming?: boolean;
  className?: string;
}) {
  // What a streaming text was split into on the last render, so that each
  // render looks only at what was added: its blocks, the cuts of its
  // growing paragraph (with that paragraph's text up to the last cut) and
  // the bounded segments of its finished blocks and pieces.
  const split = useRef<Split>(unsplit);
  // Split only while streaming; a finished text within the bound is one parse.
  const segments = useMemo(() => {
    if (!streaming) {
      split.current = unsplit;
      return boundMarkdown(tokensToLinks(text)).map((segment) => ({ ...segment, piece: false }));
    }
    const last = split.current;
    const linked = tokensToLinks(text);
    const blocks = linked.startsWith(last.text) ? markdownBlocksAfter(linked, last.blocks) : markdownBlocks(linked);
    const growing = blocks[blocks.length - 1]!;
    // The finished pieces of a growing paragraph, each laid out once, and
    // its growing rest: on each frame the page lays out only that rest.
    const known = growing.startsWith(last.head) ? last.cuts : [];
    const cuts = paragraphCuts(growing, known) ?? [];
    const pieces = [0, ...cuts].map((from, index) => growing.slice(from, cuts[index] ?? growing.length));
    const rest = pieces.pop()!;
    const bounded = new Map<string, MarkdownSegment[]>();
    const bound = (source: string, piece: boolean) => {
      const found = bounded.get(source) ?? last.bounded.get(source) ?? boundMarkdown(source);
      bounded.set(source, found);
      return found.map((segment) => ({ ...segment, piece }));
    };
    split.current = { text: linked, blocks, head: growing.slice(0, cuts[cuts.length - 1] ?? 0), cuts, bounded };
    return [
      ...blocks.slice(0, -1).flatMap((block) => bound(block, false)),
      ...pieces.flatMap((piece) => bound(piece, true)),
      ...boundMarkdown(rest).map((segment) => ({ ...segment, piece: false })),
    ];
  }, [text, streaming]);
  // Parsed segments of the last render, by source, so a streaming text
  // parses each finished block once.
  const parsed = useRef(new Map<string, ReactElement>());
  // The start of a streaming block that parsed slower than a frame allows.
  const slowBlock = useRef<string | undefined>(undefined);
  const rendered = useMemo(() => {
    const budget = { left: PARSE_BUDGET_MS };
    const next = new Map<string, ReactElement>();
    const slow = streaming ? slowBlock.current : undefined;
    const elements = segments.map((segment, index) => {
      // A piece of a paragraph shows as part of it, in its own box that is
      // laid out on its own and not at all out of view.
      const key = segment.piece ? `\u0000${segment.text}` : segment.text;
      const known = next.get(key) ?? parsed.current.get(key);
      if (known) {
        next.set(key, known);
        return known;
      }
      const growing = streaming && index === segments.length - 1;
      // Held back while it streams: not kept, so the finished text is parsed.
      if (segment.markdown && growing && slow !== undefined && segment.text.startsWith(slow)) return plainSegment(segment.text);
      let element = plainSegment(segment.text);
      if (segment.markdown) {
        const result = parseSegment(segment.text, budget);
        element = result.element;
        if (growing && result.spent > STREAMING_PARSE_MS) slowBlock.current = segment.text;
      }
      if (segment.piece) element = <div className="corvi-prose-piece">{element}</div>;
      next.set(key, element);
      return element;
    });
    if (!streaming) slowBlock.current = undefined;
    parsed.current = next;
    return elements;
  }, [segments, streaming]);
  return (
    <div
      data-testid="markdown"
      className={`corvi-prose text-body-md ${streaming ? 'corvi-prose-streaming' : ''} ${className}`}
    >
      {rendered.map((element, index) => (
        <Fragment key={index}>{element}</Fragment>
      ))}
    </div>
  );
});
