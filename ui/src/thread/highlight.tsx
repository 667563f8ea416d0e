// Syntax highlighting of shown code lines: four grammars, rendered as
// elements (never as markup text), plain text for anything else.
import type { Element, ElementContent, Root } from 'hast';
import bash from 'highlight.js/lib/languages/bash';
import javascript from 'highlight.js/lib/languages/javascript';
import json from 'highlight.js/lib/languages/json';
import typescript from 'highlight.js/lib/languages/typescript';
import { createLowlight } from 'lowlight';
import type { ReactNode } from 'react';

const lowlight = createLowlight({ javascript, typescript, json, bash });
lowlight.registerAlias({
  javascript: ['js', 'jsx', 'mjs', 'cjs', 'extendscript', 'expression', 'aeexpression'],
  typescript: ['ts', 'tsx', 'mts', 'cts'],
  json: ['jsonc', 'json5'],
  bash: ['sh', 'zsh', 'shell', 'console'],
});

export const highlights = (language: string | undefined) =>
  !!language && lowlight.registered(language.toLowerCase());

function render(node: ElementContent, key: number): ReactNode {
  if (node.type === 'text') return node.value;
  if (node.type !== 'element') return null;
  const element = node as Element;
  const className = element.properties.className;
  return (
    <span key={key} className={Array.isArray(className) ? className.join(' ') : undefined}>
      {element.children.map(render)}
    </span>
  );
}

// The highlighted nodes of `code`, or the text itself when the language is
// unknown or the grammar fails.
export function highlight(code: string, language: string | undefined): ReactNode {
  const name = language?.toLowerCase();
  if (!name || !lowlight.registered(name)) return code;
  let tree: Root;
  try {
    tree = lowlight.highlight(name, code);
  } catch {
    return code;
  }
  return tree.children.map((node, index) => render(node as ElementContent, index));
}
