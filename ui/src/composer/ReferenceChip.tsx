// The chip of an After Effects reference: its icon, the kind label in
// brackets and its label. Used in the editor, the live context bar and the
// reference panel.
import type { AeReference } from '../stores/composerDraft';
import { Icon } from '../primitives/Icon';
import { chipIcon, chipLabel, kindLabel } from '../stores/composer/referenceDisplay';

export function ReferenceChipContent({ reference, icon }: { reference: AeReference; icon?: string }) {
  return (
    <>
      <Icon name={icon ?? chipIcon(reference)} className="!text-[14px] text-primary" />
      <span className="whitespace-nowrap">
        <span className="text-on-surface-variant">[{kindLabel(reference)}]</span>
        {chipLabel(reference)}
      </span>
    </>
  );
}
