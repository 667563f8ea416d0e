// The Skill trash under the Skills page: how many Skills it holds, and when
// opened each one with its permanent deletion, and emptying it whole.
import { useState } from 'react';
import { useLocale, useTranslate } from '../foundation/locale';
import { Icon } from '../primitives/Icon';
import { ConfirmControl } from './controls';
import type { SkillsModel } from './skillsModel';
import { settingsShortDate } from './status';

export function SkillTrash({ model }: { model: SkillsModel }) {
  const translate = useTranslate();
  const locale = useLocale();
  const [showTrash, setShowTrash] = useState(false);
  if (model.trashed.length === 0) return null;
  return (
    <div className="flex flex-col gap-2 text-body-sm text-on-surface-variant">
      <div className="flex items-center gap-2">
        <Icon name="delete" className="!text-[18px]" />
        <span>{translate('settings.skills.trash.count', { count: model.trashed.length })} ·</span>
        <button
          type="button"
          className="corvi-settings-link"
          aria-expanded={showTrash}
          aria-controls="settings-skills-trash"
          onClick={() => setShowTrash(!showTrash)}
        >
          {translate(showTrash ? 'settings.skills.trash.hide' : 'settings.skills.trash.view')}
        </button>
      </div>
      {showTrash && (
        <div id="settings-skills-trash" className="corvi-settings-group-box">
          <ul>
            {model.trashed.map((skill) => (
              <li key={skill.id} className="corvi-settings-row">
                <span className="min-w-0 flex-1 truncate text-on-surface">{skill.displayName}</span>
                <span>{translate('settings.skills.trash.deletedAt', { date: settingsShortDate(skill.deletedAt, locale) })}</span>
                <ConfirmControl
                  label={translate('settings.skills.trash.deleteAria', { name: skill.displayName })}
                  prompt={translate('settings.skills.confirmPermanentDelete', { name: skill.displayName })}
                  tone="danger"
                  onConfirm={() => model.deleteForever(skill)}
                  trigger={
                    <>
                      <Icon name="delete_forever" className="!text-[16px]" />
                      <span className="sr-only">{translate('settings.skills.trash.deleteAria', { name: skill.displayName })}</span>
                    </>
                  }
                />
              </li>
            ))}
          </ul>
          <div className="p-3">
            <ConfirmControl
              label={translate('settings.skills.emptyTrash')}
              prompt={translate('settings.skills.confirmEmptyTrash')}
              tone="danger"
              onConfirm={model.emptyTrash}
              testId="settings-skills-empty-trash"
            />
          </div>
        </div>
      )}
    </div>
  );
}
