// The agent's face of a conversation, or a subagent's figure by its role.
// Drawn here (no picture files); idle motion and blinking come from styles.
import { type CSSProperties, useEffect, useId, useState } from 'react';
import { AGENTS } from './agents';
import { agentPreset, ROLES, subagentRole } from './presets';

export type SubagentState = 'idle' | 'running' | 'completed';

export interface AvatarProps {
  role?: string;
  corviAvatar?: string;
  size?: number;
  state?: SubagentState;
  enter?: boolean;
}

const FACE = { fill: 'none', stroke: '#101114', strokeWidth: 3.5, strokeLinecap: 'round', strokeLinejoin: 'round' } as const;

// Chosen once per displayed avatar so avatars on one screen blink out of step.
function blinkTiming(): CSSProperties {
  return {
    '--avatar-blink-cycle': `${(4 + Math.random() * 2).toFixed(2)}s`,
    '--avatar-blink-delay': `${(-Math.random() * 6).toFixed(2)}s`,
  } as CSSProperties;
}

// While the page is hidden or minimised the root carries `data-page-hidden`,
// which pauses every avatar's motion (avatar.css). One listener serves all
// avatars on the page and goes with the last of them.
let shownAvatars = 0;
function markPageHidden() {
  if (document.visibilityState === 'hidden') document.documentElement.dataset.pageHidden = '';
  else delete document.documentElement.dataset.pageHidden;
}
function usePausedWhileHidden() {
  useEffect(() => {
    if (shownAvatars++ === 0) {
      document.addEventListener('visibilitychange', markPageHidden);
      markPageHidden();
    }
    return () => {
      if (--shownAvatars > 0) return;
      document.removeEventListener('visibilitychange', markPageHidden);
      delete document.documentElement.dataset.pageHidden;
    };
  }, []);
}

export function Avatar({ role, corviAvatar, size = 24, state = 'idle', enter = false }: AvatarProps) {
  usePausedWhileHidden();
  const clipId = `corvi-avatar-clip-${useId().replace(/:/g, '')}`;
  const [timing] = useState(blinkTiming);
  const isAgent = corviAvatar !== undefined || role === undefined;
  const large = size > 24;
  const character = isAgent ? agentPreset(corviAvatar) : subagentRole(role);
  const classes = ['corvi-avatar', large ? 'corvi-avatar-large' : 'corvi-avatar-small'];
  if (isAgent && enter) classes.push('corvi-avatar-enter');

  let figure;
  if (isAgent) {
    const drawing = AGENTS[agentPreset(corviAvatar)];
    figure = (
      <g className={drawing.motion}>
        {drawing.figure(drawing.colour)}
        <g className="corvi-avatar-eyes" {...FACE}>
          {drawing.eyes(drawing.colour)}
        </g>
        {large && <path className="corvi-avatar-mouth" d={drawing.mouth} {...FACE} />}
      </g>
    );
  } else {
    const drawing = ROLES[subagentRole(role)];
    figure = (
      <>
        <g className="corvi-avatar-body">
          <path d={drawing.body} fill={drawing.colour} />
        </g>
        <g className="corvi-avatar-gaze" {...FACE}>
          <g className="corvi-avatar-eyes">
            <path d={drawing.eyes} />
          </g>
          {large && <path className="corvi-avatar-mouth" d={drawing.mouth} />}
        </g>
      </>
    );
  }

  return (
    <svg
      aria-hidden="true"
      focusable="false"
      width={size}
      height={size}
      viewBox="0 0 96 96"
      className={classes.join(' ')}
      data-character={character}
      data-kind={isAgent ? 'corvi' : 'subagent'}
      data-state={isAgent ? 'idle' : state}
      style={timing}
    >
      <defs>
        <clipPath id={clipId}>
          <circle cx={48} cy={48} r={48} />
        </clipPath>
      </defs>
      <circle cx={48} cy={48} r={48} fill="#1C1D21" />
      <g clipPath={`url(#${clipId})`}>{figure}</g>
    </svg>
  );
}
