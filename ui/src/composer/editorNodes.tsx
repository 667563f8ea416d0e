// The editor's schema: paragraphs of text with two inline atoms, a reference
// and a Skill, each serialised as its display text and drawn as a chip.
import { Node } from '@tiptap/core';
import type { Node as PmNode, Schema } from '@tiptap/pm/model';
import { NodeViewWrapper, ReactNodeViewRenderer, type ReactNodeViewProps } from '@tiptap/react';
import { useTranslate } from '../foundation/locale';
import { Icon } from '../primitives/Icon';
import type { AeReference, SkillToken } from '../stores/composerDraft';
import { useWorkspaceStore } from '../stores/workspace';
import { AttachmentChip } from './AttachmentChip';
import type { DraftRun } from './draftDocument';
import { ReferenceChipContent } from './ReferenceChip';

export const Document = Node.create({ name: 'doc', topNode: true, content: 'paragraph+' });

export const Paragraph = Node.create({
  name: 'paragraph',
  group: 'block',
  content: 'inline*',
  parseHTML: () => [{ tag: 'p' }],
  renderHTML: () => ['p', 0],
});

export const Text = Node.create({ name: 'text', group: 'inline' });

const CHIP = 'corvi-chip mx-px inline-flex items-center gap-1 rounded-md px-1.5 align-baseline text-label-md leading-[20px]';

function FrameChip({ reference }: { reference: AeReference }) {
  const image = reference.target?.image;
  const attachment = useWorkspaceStore((state) => state.attachments.find((item) => item.localPath && item.localPath === image));
  const retry = useWorkspaceStore((state) => state.retryAttachment);
  const remove = useWorkspaceStore((state) => state.removeAttachment);
  if (attachment) return <AttachmentChip attachment={attachment} compact onRetry={(id) => void retry(id)} onRemove={(id) => void remove(id)} />;
  return (
    <span className={`${CHIP} bg-surface-container-high text-on-surface`} data-testid="frame-placeholder-chip">
      <Icon name="image" className="!text-[14px] text-primary" />
      {reference.compName}
    </span>
  );
}

function ReferenceView({ node, selected }: ReactNodeViewProps) {
  const reference = node.attrs.reference as AeReference;
  return (
    <NodeViewWrapper as="span" data-reference-id={reference.id} data-kind={reference.kind ?? reference.type} data-selected={String(selected)}>
      {reference.kind === 'frame' ? (
        <FrameChip reference={reference} />
      ) : (
        <span className={`${CHIP} cursor-pointer bg-primary/12 text-on-surface ${selected ? 'ring-1 ring-primary' : ''}`} data-testid="composer-reference-chip">
          <ReferenceChipContent reference={reference} />
        </span>
      )}
    </NodeViewWrapper>
  );
}

function SkillView({ node, selected }: ReactNodeViewProps) {
  const tr = useTranslate();
  const skill = node.attrs.skill as SkillToken;
  return (
    <NodeViewWrapper as="span" data-skill-id={skill.id} data-testid="composer-skill-chip" data-selected={String(selected)}>
      <span className={`${CHIP} bg-secondary/12 text-secondary ${selected ? 'ring-1 ring-secondary' : ''}`} title={tr('composer.skill.title')}>
        <Icon name="extension" className="!text-[14px]" />
        {skill.displayName}
      </span>
    </NodeViewWrapper>
  );
}

export const ReferenceNode = Node.create({
  name: 'aeReference',
  group: 'inline',
  inline: true,
  atom: true,
  selectable: true,
  addAttributes: () => ({ reference: { default: null, rendered: false } }),
  renderHTML: ({ node }) => ['span', { 'data-reference-id': (node.attrs.reference as AeReference).id }],
  renderText: ({ node }) => (node.attrs.reference as AeReference).displayText,
  addNodeView: () => ReactNodeViewRenderer(ReferenceView, { as: 'span' }),
});

export const SkillNode = Node.create({
  name: 'corviSkill',
  group: 'inline',
  inline: true,
  atom: true,
  selectable: true,
  addAttributes: () => ({ skill: { default: null, rendered: false } }),
  renderHTML: ({ node }) => ['span', { 'data-skill-id': (node.attrs.skill as SkillToken).id }],
  renderText: ({ node }) => (node.attrs.skill as SkillToken).displayText,
  addNodeView: () => ReactNodeViewRenderer(SkillView, { as: 'span' }),
});

// ---- between draft runs and nodes -------------------------------------------------

export function inlineNodes(schema: Schema, runs: readonly DraftRun[]): PmNode[] {
  return runs.map((run) =>
    run.kind === 'text'
      ? schema.text(run.text)
      : run.kind === 'reference'
        ? schema.nodes.aeReference!.create({ reference: run.reference })
        : schema.nodes.corviSkill!.create({ skill: run.skill }),
  );
}

export const paragraphsOf = (schema: Schema, lines: readonly DraftRun[][]) =>
  lines.map((runs) => schema.nodes.paragraph!.create(null, inlineNodes(schema, runs)));

// The same as JSON, for the editor's first content.
export function documentJson(lines: readonly DraftRun[][]) {
  return {
    type: 'doc',
    content: lines.map((runs) => ({
      type: 'paragraph',
      ...(runs.length > 0
        ? {
            content: runs.map((run) =>
              run.kind === 'text'
                ? { type: 'text', text: run.text }
                : run.kind === 'reference'
                  ? { type: 'aeReference', attrs: { reference: run.reference } }
                  : { type: 'corviSkill', attrs: { skill: run.skill } },
            ),
          }
        : {}),
    })),
  };
}

// The display text of an atom, the character itself for text.
export function leafText(node: PmNode): string {
  if (node.type.name === 'aeReference') return (node.attrs.reference as AeReference).displayText;
  if (node.type.name === 'corviSkill') return (node.attrs.skill as SkillToken).displayText;
  return '';
}

export function documentText(doc: PmNode): string {
  return doc.textBetween(0, doc.content.size, '\n', leafText);
}

// The atoms in document order.
export function documentTokens(doc: PmNode): { references: AeReference[]; skills: SkillToken[] } {
  const references: AeReference[] = [];
  const skills: SkillToken[] = [];
  doc.descendants((node) => {
    if (node.type.name === 'aeReference') references.push(node.attrs.reference as AeReference);
    else if (node.type.name === 'corviSkill') skills.push(node.attrs.skill as SkillToken);
    return !node.isInline;
  });
  return { references, skills };
}
