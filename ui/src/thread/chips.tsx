// Inline chips of a message: a resolved After Effects reference (which opens
// it in After Effects), a Skill, and a comp or layer named by a token.
import { useState } from 'react';
import { asObject, text } from '../conversation/values';
import { useTranslate } from '../foundation/locale';
import { executeAgentTool } from '../foundation/native';
import { Icon } from '../primitives/Icon';
import { chipIcon } from '../stores/composer/referenceDisplay';
import type { AeReference } from '../stores/composerDraft';
import { useWorkspaceStore } from '../stores/workspace';
import type { AeTarget } from './aeTokens';

const CHIP =
  'inline-flex max-w-full items-center gap-1 rounded-md bg-surface-container-high px-1.5 align-middle text-label-md text-on-surface';

// A reference as resolved when its turn started.
export interface ReferenceRead {
  ref: { id?: string; kind?: string; target?: unknown; implicit?: boolean };
  ok?: boolean;
  ids?: { comp?: unknown; layer?: unknown };
  label?: string;
  displayText?: string;
}

const iconOf = (kind: string | undefined, layerName?: string) =>
  chipIcon({ id: '', type: layerName ? 'layer' : 'comp', compName: '', label: '', displayText: '', ...(kind ? { kind } : {}), ...(layerName ? { layerName } : {}) } as AeReference);

export function AeReferenceChip({ compName, layerName }: AeTarget) {
  return (
    <span data-testid="ae-reference-chip" className={CHIP}>
      <Icon name={layerName === undefined ? 'movie' : iconOf(undefined, layerName)} className="!text-[15px] text-primary" />
      <span className="truncate">{layerName === undefined ? compName : `${compName}/${layerName}`}</span>
    </span>
  );
}

export function SkillChip({ name }: { name: string }) {
  return (
    <span data-testid="skill-chip" className={CHIP}>
      <Icon name="extension" className="!text-[15px] text-secondary" />
      <span className="truncate">{name}</span>
    </span>
  );
}

const answerOk = (answer: unknown) => asObject(answer)?.ok !== false;

async function showInAe(read: ReferenceRead): Promise<boolean> {
  const ids = read.ids ?? {};
  const aeServerRoot = useWorkspaceStore.getState().settings.aeServerRoot;
  const serverRoot = aeServerRoot || undefined;
  const run = (toolName: string, args: Record<string, unknown>) =>
    executeAgentTool({ toolName, arguments: args, ...(serverRoot ? { serverRoot } : {}) });
  const resolved = await run('corvi_reference_resolve', { refs: [{ ...read.ref, target: ids }] });
  const result = asObject(asObject(resolved)?.result);
  const first = asObject((asObject(result?.data)?.references as unknown[] | undefined)?.[0]);
  if (!answerOk(resolved) || result?.ok !== true || first?.ok !== true) return false;
  if (!answerOk(await run('open_comp', { target: { comp: ids.comp } }))) return false;
  if (ids.layer !== undefined) {
    const selected = await run('select_layers', { target: { comp: ids.comp }, layers: [ids.layer], mode: 'replace' });
    if (!answerOk(selected)) return false;
  }
  return true;
}

export function MessageReferenceChip({ read }: { read: ReferenceRead }) {
  const tr = useTranslate();
  const [state, setState] = useState<'idle' | 'busy' | 'failed'>('idle');
  const label = text(read.label) ?? text(read.displayText) ?? '';
  const disabled = read.ok === false || read.ids?.comp === undefined || state !== 'idle';
  const open = () => {
    setState('busy');
    showInAe(read).then(
      (shown) => setState(shown ? 'idle' : 'failed'),
      () => setState('failed'),
    );
  };
  return (
    <button
      type="button"
      data-testid="thread-reference-chip"
      title={label}
      aria-label={tr('reference.history.open', { name: label })}
      disabled={disabled}
      onClick={open}
      className={`${CHIP} corvi-press hover:bg-surface-container-highest disabled:opacity-60`}
    >
      <Icon name={iconOf(read.ref.kind)} className="!text-[15px] text-primary" />
      <span className="truncate">{label}</span>
    </button>
  );
}
