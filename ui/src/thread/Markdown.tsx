// The Markdown view every long agent text goes through. Raw HTML stays text,
// addresses pass the URL rule, links open outside the window, images load
// only from inline data, and finished blocks of a streaming text render once.
import { type ComponentProps, type MouseEvent, memo, type ReactNode, useMemo } from 'react';
import ReactMarkdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { isDesktopHost } from '../foundation/commands';
import { openInSystemBrowser } from '../foundation/browser';
import { Icon } from '../primitives/Icon';
import { AeReferenceChip } from './chips';
import { CodeBlock } from './CodeBlock';
import { parseAeReferenceUrl, tokensToLinks } from './aeTokens';
import { PathLink } from './PathLink';
import { isLocalPath } from './paths';
import { markdownBlocks } from './reveal';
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

const MarkdownBlock = memo(function MarkdownBlock({ source }: { source: string }) {
  return (
    <ReactMarkdown remarkPlugins={remarkPlugins} components={components} urlTransform={urlTransform}>
      {source}
    </ReactMarkdown>
  );
});

export const MarkdownView = memo(function MarkdownView({
  text,
  streaming = false,
  className = '',
}: {
  text: string;
  streaming?: boolean;
  className?: string;
}) {
  // Split only while streaming; a finished text is one parse.
  const blocks = useMemo(() => (streaming ? markdownBlocks(tokensToLinks(text)) : [tokensToLinks(text)]), [text, streaming]);
  return (
    <div
      data-testid="markdown"
      className={`corvi-prose text-body-md ${streaming ? 'corvi-prose-streaming' : ''} ${className}`}
    >
      {blocks.map((block, index) => (
        <MarkdownBlock key={index} source={block} />
      ))}
    </div>
  );
});
