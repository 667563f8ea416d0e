// A remark step: local paths in text (outside links and code) become links.
import type { Link, Root, Text } from 'mdast';
import { SKIP, visit } from 'unist-util-visit';
import { findPaths } from './paths';

export function remarkPaths() {
  return (tree: Root) => {
    visit(tree, (node, index, parent) => {
      if (node.type === 'link' || node.type === 'linkReference') return SKIP;
      if (node.type !== 'text' || !parent || index === undefined) return undefined;
      const text = (node as Text).value;
      const found = findPaths(text);
      if (found.length === 0) return undefined;
      const parts: (Text | Link)[] = [];
      let at = 0;
      for (const path of found) {
        if (path.start > at) parts.push({ type: 'text', value: text.slice(at, path.start) });
        parts.push({ type: 'link', url: encodeURI(path.path), children: [{ type: 'text', value: path.path }] });
        at = path.end;
      }
      if (at < text.length) parts.push({ type: 'text', value: text.slice(at) });
      parent.children.splice(index, 1, ...parts);
      return [SKIP, index + parts.length];
    });
  };
}
