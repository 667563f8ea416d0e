// The property picker beside a layer chip: the layer's property tree, read
// deeper until complete, searchable, each property, expression or effect a
// narrower reference in place of the layer.
import { type CSSProperties, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { useTranslate } from '../foundation/locale';
import { Icon } from '../primitives/Icon';
import type { AeReference } from '../stores/composerDraft';
import { IconButton } from './IconButton';
import {
  countNodes,
  EFFECT_PARADE,
  filterTree,
  groupIcon,
  isGroup,
  type NodeKind,
  narrowerReference,
  type PropertyNode,
  type PropertyTree,
  readPropertyTree,
  wholeLayerReference,
} from './propertyTree';

const WIDTH = 320;
const HEIGHT = 380;
const GAP = 8;

// Fixed beside the anchor: to its right and above it, kept inside the window.
export function pickerPlacement(anchor: DOMRect, pickerHeight: number, viewport: { width: number; height: number }): CSSProperties {
  const width = Math.min(WIDTH, viewport.width - 2 * GAP);
  const left = Math.max(GAP, Math.min(anchor.right + GAP, viewport.width - width - GAP));
  const top = Math.max(GAP, anchor.top - pickerHeight - GAP);
  return { position: 'fixed', left, top, width, height: Math.min(HEIGHT, viewport.height - 2 * GAP) };
}

export interface PropertyPickerProps {
  reference: AeReference;
  anchor: HTMLElement;
  serverRoot?: string;
  onReplace: (next: AeReference) => void;
  onClose: () => void;
}

interface Row {
  node: PropertyNode;
  path: PropertyNode[];
  depth: number;
  effect: boolean;
}

function rows(nodes: readonly PropertyNode[], open: (key: string) => boolean, parents: PropertyNode[] = [], depth = 0): Row[] {
  const parent = parents[parents.length - 1];
  return nodes.flatMap((node) => {
    const path = [...parents, node];
    const row: Row = { node, path, depth, effect: parent?.matchName === EFFECT_PARADE && isGroup(node) };
    const key = path.map((item) => item.matchName || item.name).join('/');
    return isGroup(node) && open(key) ? [row, ...rows(node.children ?? [], open, path, depth + 1)] : [row];
  });
}

export function PropertyPicker({ reference, anchor, serverRoot, onReplace, onClose }: PropertyPickerProps) {
  const tr = useTranslate();
  const [tree, setTree] = useState<PropertyTree>();
  const [loading, setLoading] = useState(true);
  const [failure, setFailure] = useState<string>();
  const [query, setQuery] = useState('');
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set());
  const [style, setStyle] = useState<CSSProperties>({ position: 'fixed', visibility: 'hidden' });
  const box = useRef<HTMLDivElement>(null);
  const search = useRef<HTMLInputElement>(null);

  // After the click on the chip has settled in the editor.
  useEffect(() => {
    const timer = setTimeout(() => search.current?.focus(), 0);
    return () => clearTimeout(timer);
  }, []);

  useEffect(() => {
    let current = true;
    const frame = requestAnimationFrame(() => {
      void readPropertyTree(reference, setTree, () => current, serverRoot).then((failed) => {
        if (!current) return;
        setFailure(failed === undefined ? undefined : failed || tr('reference.picker.readFailed'));
        setLoading(false);
      });
    });
    return () => {
      current = false;
      cancelAnimationFrame(frame);
    };
    // The tree of one reference is read once.
  }, [reference.id]);

  useLayoutEffect(() => {
    const place = () => {
      if (!anchor.isConnected) return onClose();
      setStyle(pickerPlacement(anchor.getBoundingClientRect(), box.current?.offsetHeight ?? HEIGHT, { width: window.innerWidth, height: window.innerHeight }));
    };
    place();
    const observer = typeof ResizeObserver === 'undefined' ? undefined : new ResizeObserver(place);
    if (box.current) observer?.observe(box.current);
    window.addEventListener('resize', place);
    window.addEventListener('scroll', place, true);
    return () => {
      observer?.disconnect();
      window.removeEventListener('resize', place);
      window.removeEventListener('scroll', place, true);
    };
  }, [anchor, onClose]);

  const searching = query.trim() !== '';
  const shown = useMemo(() => filterTree(tree?.roots ?? [], query), [tree, query]);
  const counts = useMemo(() => countNodes(tree?.roots ?? []), [tree]);
  const list = rows(shown, (key) => searching || expanded.has(key));
  const choose = (path: PropertyNode[], kind: NodeKind) => tree && onReplace(narrowerReference(reference, path, kind, tree));
  const small = 'corvi-press shrink-0 rounded-md px-1.5 text-label-sm text-primary hover:bg-surface-container-high';

  return (
    <div
      ref={box}
      role="dialog"
      aria-label={tr('reference.picker.dialogLabel')}
      data-testid="property-picker"
      className="corvi-picker corvi-enter z-30 flex flex-col overflow-hidden rounded-xl border border-outline-variant/60 bg-surface-container shadow-overlay"
      style={style}
      onKeyDown={(event) => {
        if (event.key !== 'Escape') return;
        event.preventDefault();
        onClose();
      }}
    >
      <div className="flex items-center gap-2 border-b border-outline-variant/60 px-3 py-2">
        <span className="min-w-0 flex-1 truncate text-label-md text-on-surface">{reference.label}</span>
        <IconButton icon="close" label={tr('reference.picker.closeLabel')} small onClick={onClose} />
      </div>
      <div className="flex items-center gap-2 px-3 py-2">
        <input
          ref={search}
          value={query}
          aria-label={tr('reference.picker.searchLabel')}
          placeholder={tr('reference.picker.searchPlaceholder')}
          className="min-w-0 flex-1 rounded-md border border-outline-variant bg-surface-container-low px-2 py-1 text-body-sm text-on-surface outline-none"
          onChange={(event) => setQuery(event.target.value)}
        />
        <button type="button" className={small} onClick={() => onReplace(wholeLayerReference(reference))}>
          {tr('reference.picker.wholeLayer')}
        </button>
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto px-1" data-testid="property-tree">
        {list.length > 0 ? (
          <ul>
            {list.map(({ node, path, depth, effect }) => {
              const key = path.map((item) => item.matchName || item.name).join('/');
              return (
                <li key={key} className="flex items-center gap-1 rounded-md pr-1 hover:bg-surface-container-high" style={{ paddingLeft: 4 + depth * 14 }}>
                  {isGroup(node) ? (
                    <button
                      type="button"
                      aria-expanded={searching || expanded.has(key)}
                      className="flex min-w-0 flex-1 items-center gap-1 py-1 text-left text-body-sm text-on-surface"
                      onClick={() =>
                        setExpanded((open) => {
                          const next = new Set(open);
                          if (!next.delete(key)) next.add(key);
                          return next;
                        })
                      }
                    >
                      <Icon name={groupIcon(node)} className="!text-[16px] text-outline" />
                      <span className="truncate">{node.name}</span>
                    </button>
                  ) : (
                    <button
                      type="button"
                      data-testid="property-picker-property"
                      className="flex min-w-0 flex-1 items-center gap-1 py-1 text-left text-body-sm text-on-surface"
                      onClick={() => choose(path, 'property')}
                    >
                      <Icon name="timer" className="!text-[16px] text-outline" />
                      <span className="truncate">{node.name}</span>
                    </button>
                  )}
                  {!isGroup(node) && node.expression && (
                    <button
                      type="button"
                      className={small}
                      aria-label={tr('reference.picker.expressionNamed', { name: node.name })}
                      title={node.expression.slice(0, 200)}
                      onClick={() => choose(path, 'expression')}
                    >
                      {tr('reference.picker.expression')}
                    </button>
                  )}
                  {effect && (
                    <button type="button" className={small} onClick={() => choose(path, 'effect')}>
                      {tr('reference.picker.effect')}
                    </button>
                  )}
                </li>
              );
            })}
          </ul>
        ) : (
          <p className="px-2 py-3 text-body-sm text-on-surface-variant">
            {loading && !tree ? tr('reference.picker.loading') : loading ? tr('reference.picker.loadingMore') : tr('reference.picker.noMatches')}
          </p>
        )}
      </div>
      <p className="border-t border-outline-variant/60 px-3 py-1.5 text-label-sm text-on-surface-variant" title={failure} data-testid="property-picker-counts">
        {tr('reference.picker.counts', counts)}
      </p>
    </div>
  );
}
