// What an empty conversation shows: its avatar, the invitation, the After
// Effects connection state, and example prompts that fill the draft.
import { Avatar } from '../avatar/Avatar';
import { useTranslate } from '../foundation/locale';
import { Icon } from '../primitives/Icon';
import { Tooltip } from '../primitives/Tooltip';
import { useWorkspaceStore } from '../stores/workspace';
import type { AeReference } from '../stores/composerDraft';
import type { RuntimeStatus } from '../stores/workspaceState';
import { useOverlayStore } from '../app/overlays';

export type HubMode = 'checking' | 'disconnected' | 'no_comp' | 'with_comp';

const EXAMPLES = {
  sample: 'add_box',
  structure: 'account_tree',
  lowerThird: 'subtitles',
  fadeIn: 'gradient',
  nulls: 'text_fields',
  expressions: 'function',
} as const;
type Example = keyof typeof EXAMPLES;

export const EXAMPLES_BY_MODE: Record<HubMode, readonly Example[]> = {
  with_comp: ['fadeIn', 'lowerThird', 'expressions', 'nulls'],
  no_comp: ['sample', 'structure', 'lowerThird'],
  disconnected: ['sample', 'structure', 'lowerThird'],
  checking: ['sample', 'structure', 'lowerThird'],
};

export function currentCompName(references: readonly AeReference[]): string | undefined {
  return references.find((reference) => (reference.kind ?? reference.type) === 'comp')?.label || undefined;
}

export function hubMode(status: RuntimeStatus | undefined, compName: string | undefined): HubMode {
  if (!status || status.aeConnection === 'checking') return 'checking';
  if (status.aeConnection !== 'connected') return 'disconnected';
  return compName ? 'with_comp' : 'no_comp';
}

export function StartCard({ conversationId, avatar }: { conversationId: string; avatar: string }) {
  const tr = useTranslate();
  const status = useWorkspaceStore((state) => state.runtimeStatus);
  const comp = useWorkspaceStore((state) => currentCompName(state.liveReferences));
  const mode = hubMode(status, comp);
  const connected = mode === 'no_comp' || mode === 'with_comp';
  return (
    <section data-testid="empty-hub" data-hub-mode={mode} className="corvi-enter flex w-full max-w-[560px] flex-col items-center gap-3 text-center">
      <span key={conversationId} className="text-primary">
        <Avatar corviAvatar={avatar} size={48} enter />
      </span>
      <h1 className="text-headline-sm text-on-surface">{tr('onboarding.hub.title')}</h1>
      <p className="text-body-md text-on-surface-variant">{tr('onboarding.hub.body')}</p>
      <p className="flex flex-wrap items-center justify-center gap-2 text-body-sm text-on-surface-variant">
        {mode === 'checking' && tr('onboarding.hub.checking')}
        {mode === 'disconnected' && (
          <>
            {tr('onboarding.hub.disconnected')}
            <button
              type="button"
              data-testid="empty-hub-connect"
              onClick={() => useOverlayStore.getState().openOnboarding('ae')}
              className="text-label-md text-primary hover:underline"
            >
              {tr('onboarding.hub.connect')}
            </button>
          </>
        )}
        {mode === 'no_comp' && tr('onboarding.hub.noComp')}
        {mode === 'with_comp' && tr('onboarding.hub.withComp', { comp: comp ?? '' })}
      </p>
      <ul className="grid w-full gap-2 sm:grid-cols-2">
        {EXAMPLES_BY_MODE[mode].map((id) => {
          const prompt = tr(`onboarding.hub.example.${id}.prompt`);
          return (
            <li key={id}>
              <Tooltip content={tr(connected ? 'onboarding.hub.insert' : 'onboarding.hub.disconnected')}>
                <button
                  type="button"
                  data-testid={`empty-hub-example-${id}`}
                  disabled={!connected}
                  onClick={() => useWorkspaceStore.getState().appendDraft(prompt)}
                  className="corvi-press flex h-full w-full items-start gap-2 rounded-xl border border-outline-variant/60 bg-surface-container p-3 text-left hover:bg-surface-container-high disabled:cursor-not-allowed disabled:opacity-50"
                >
                  <Icon name={EXAMPLES[id]} className="text-primary" />
                  <span className="flex min-w-0 flex-col">
                    <span className="text-label-md text-on-surface">{tr(`onboarding.hub.example.${id}.label`)}</span>
                    <span className="line-clamp-2 text-body-sm text-on-surface-variant">{prompt}</span>
                  </span>
                </button>
              </Tooltip>
            </li>
          );
        })}
      </ul>
    </section>
  );
}
