// The conversation's model: a button with its label that opens the list of
// selectable models, each with its description; a choice applies from the next turn.
import { modelDescription, modelDisplayName } from '../foundation/connection';
import { useTranslate } from '../foundation/locale';
import { Icon } from '../primitives/Icon';
import { Menu } from '../primitives/Menu';
import type { ModelCatalogEntry } from '../stores/settings';
import { modelLabel } from './composerRules';

export interface ModelPickerProps {
  modelId: string;
  options: readonly string[];
  entries: Record<string, ModelCatalogEntry>;
  onChange?: (model: string) => void;
}

export function ModelPicker({ modelId, options, entries, onChange }: ModelPickerProps) {
  const tr = useTranslate();
  const catalogue = Object.entries(entries).map(([id, entry]) => ({ id, ...entry }));
  const labelOf = (id: string) => modelLabel(modelDisplayName(id, catalogue));
  const trigger = (
    <button
      type="button"
      data-testid="model-picker"
      disabled={!onChange}
      title={tr('errors.models.switchHint')}
      aria-label={`${tr('composer.model.choose')}: ${labelOf(modelId)}`}
      className="corvi-press flex h-8 items-center gap-1 rounded-md px-2 text-label-md text-on-surface-variant hover:bg-surface-container-high disabled:opacity-40"
    >
      <Icon name="bolt" className="!text-[18px]" />
      <span>{labelOf(modelId)}</span>
      <Icon name="expand_more" className="!text-[18px]" />
    </button>
  );
  return (
    <Menu
      trigger={trigger}
      label={tr('composer.model.choose')}
      value={modelId}
      items={options.map((id) => ({
        key: id,
        label: labelOf(id),
        description: modelDescription(id, catalogue) || undefined,
        onSelect: () => onChange?.(id),
      }))}
    />
  );
}
