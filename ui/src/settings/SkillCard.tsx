// One Skill of the Skills page: its cover (the animated one on hover), name,
// category, version badge and date, with its switch, trash, action, details
// and folder buttons. A card a search leaves out is hidden rather than taken
// down, and its content is drawn again only when its own props change. A card
// off screen skips the style and layout of its content, so hiding or
// showing most of a long list touches little more than the cards in view.
import { memo } from 'react';
import { useTranslate } from '../foundation/locale';
import { Icon } from '../primitives/Icon';
import { Switch } from '../primitives/Switch';
import { Tooltip } from '../primitives/Tooltip';
import { ConfirmControl } from './controls';
import { IconButton } from './IconButton';

export interface CardAction {
  label: string;
  primary?: boolean;
  onClick: () => void;
}

export interface SkillCardProps {
  title: string;
  description: string;
  category: string;
  badge: string;
  date: string;
  cover: string;
  examples: string[];
  animated?: string;
  busy: boolean;
  enabled: boolean;
  onToggle?: () => void;
  onTrash?: () => Promise<void>;
  action?: CardAction;
  onDetails: () => void;
  onFolder?: () => void;
}

export function SkillCard({ hidden = false, ...props }: SkillCardProps & { hidden?: boolean }) {
  return (
    <li className="group flex [contain-intrinsic-size:auto_220px] [content-visibility:auto] flex-col overflow-hidden rounded-xl border border-outline-variant" data-testid="settings-skill-card" hidden={hidden}>
      <CardContent {...props} />
    </li>
  );
}

const CardContent = memo(function CardContent(props: SkillCardProps) {
  const translate = useTranslate();
  const image = props.cover || props.examples[0];
  return (
    <>
      <div className="relative aspect-video bg-surface-container-high">
        {image ? (
          <img src={image} alt={translate('settings.skills.previewAlt', { title: props.title })} className="h-full w-full object-cover" />
        ) : (
          <div className="grid h-full place-items-center text-on-surface-variant">
            <Icon name="extension" className="!text-[32px] opacity-50" />
          </div>
        )}
        {props.animated && props.animated !== image && (
          <img src={props.animated} alt="" className="absolute inset-0 h-full w-full object-cover opacity-0 transition-opacity group-hover:opacity-100" />
        )}
        {props.category.trim() && (
          <span className="absolute left-2 top-2 rounded bg-surface/80 px-1.5 text-label-sm text-on-surface">{props.category.trim()}</span>
        )}
        <div className="absolute right-2 top-2 flex items-center gap-1">
          {props.badge && <span className="rounded bg-surface/80 px-1.5 font-mono text-label-sm text-on-surface">{props.badge}</span>}
          {props.onTrash && (
            <span className="rounded bg-surface/90">
              <ConfirmControl
                label={translate('settings.skills.deleteAria', { name: props.title })}
                prompt={translate('settings.skills.confirmTrash', { name: props.title })}
                tone="danger"
                disabled={props.busy}
                onConfirm={props.onTrash}
                trigger={
                  <>
                    <Icon name="delete" className="!text-[16px]" />
                    <span className="sr-only">{translate('settings.skills.deleteAria', { name: props.title })}</span>
                  </>
                }
              />
            </span>
          )}
        </div>
      </div>
      <div className="flex flex-1 flex-col gap-1 p-3">
        <div className="flex items-center gap-2">
          <Tooltip content={props.title}>
            <span className="min-w-0 flex-1 truncate font-mono text-label-md text-on-surface" tabIndex={0}>
              {props.title}
            </span>
          </Tooltip>
          {props.onToggle ? (
            <Switch
              checked={props.enabled}
              disabled={props.busy}
              onChange={() => props.onToggle?.()}
              label={translate(props.enabled ? 'settings.skills.disableAria' : 'settings.skills.enableAria', { name: props.title })}
            />
          ) : (
            <span className={`h-2 w-2 rounded-full ${props.enabled ? 'bg-success' : 'bg-outline-variant'}`} aria-hidden="true" />
          )}
        </div>
        <p className="line-clamp-2 text-body-sm text-on-surface-variant">{props.description}</p>
        <div className="mt-auto flex items-center gap-1 pt-2">
          <span className="min-w-0 flex-1 truncate text-label-sm text-on-surface-variant">{props.date}</span>
          {props.action && (
            <button
              type="button"
              className={props.action.primary ? 'button-primary' : 'corvi-settings-button'}
              disabled={props.busy}
              onClick={props.action.onClick}
            >
              {props.action.label}
            </button>
          )}
          <IconButton
            icon="info"
            label={translate('settings.skills.detailsAria', { name: props.title })}
            tooltip={translate('settings.skills.details')}
            onClick={props.onDetails}
          />
          {props.onFolder && (
            <IconButton
              icon="folder_open"
              label={translate('settings.skills.showInFolderAria', { name: props.title })}
              tooltip={translate('settings.skills.showInFolder')}
              onClick={props.onFolder}
            />
          )}
        </div>
      </div>
    </>
  );
});
