// @vitest-environment jsdom
import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Avatar } from './Avatar';
import { AGENT_PRESETS, choosePreset, subagentRole } from './presets';

afterEach(cleanup);

function drawn(props: Parameters<typeof Avatar>[0]) {
  const svg = render(<Avatar {...props} />).container.querySelector('svg')!;
  return {
    svg,
    character: svg.dataset.character,
    kind: svg.dataset.kind,
    state: svg.dataset.state,
    classes: svg.getAttribute('class'),
    mouth: svg.querySelector('.corvi-avatar-mouth') !== null,
  };
}

describe('Avatar', () => {
  it.each([
    ['an unknown preset draws corvi', { corviAvatar: 'robot' }, 'corvi', 'corvi'],
    ['no keys draw the agent', {}, 'corvi', 'corvi'],
    ['a preset wins over a role', { role: 'editor', corviAvatar: 'lens' }, 'lens', 'corvi'],
    ['a role draws a subagent', { role: 'agents:reader' }, 'reader', 'subagent'],
    ['an unknown role draws the flower', { role: 'planner' }, 'flower', 'subagent'],
  ])('%s', (_, props, character, kind) => {
    expect(drawn(props)).toMatchObject({ character, kind });
  });

  it('draws the mouth and the large class only above 24 px, hidden from assistive technology', () => {
    expect(drawn({ corviAvatar: 'boxy', size: 24 })).toMatchObject({ mouth: false, classes: 'corvi-avatar corvi-avatar-small' });
    const large = drawn({ corviAvatar: 'boxy', size: 25, enter: true });
    expect(large).toMatchObject({ mouth: true, classes: 'corvi-avatar corvi-avatar-large corvi-avatar-enter' });
    expect(large.svg.getAttribute('aria-hidden')).toBe('true');
    expect(large.svg.style.getPropertyValue('--avatar-blink-cycle')).toMatch(/^[45]\.\d\ds|6\.00s$/);
  });

  it('gives the agent the idle state and a subagent its own, with clips unique per avatar', () => {
    expect(drawn({ corviAvatar: 'hex', state: 'running' }).state).toBe('idle');
    expect(drawn({ role: 'maker', state: 'running' }).state).toBe('running');
    const { container } = render(
      <>
        <Avatar corviAvatar="dome" />
        <Avatar corviAvatar="dome" />
      </>,
    );
    const ids = [...container.querySelectorAll('clipPath')].map((clip) => clip.id);
    expect(new Set(ids).size).toBe(2);
  });
});

describe('motion while the page is hidden', () => {
  it('marks the root while hidden, for as long as any avatar is shown, with one listener', () => {
    let visibility: DocumentVisibilityState = 'visible';
    vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility);
    const listen = vi.spyOn(document, 'addEventListener');
    const change = (to: DocumentVisibilityState) => {
      visibility = to;
      document.dispatchEvent(new Event('visibilitychange'));
    };
    const hidden = () => document.documentElement.hasAttribute('data-page-hidden');

    const first = render(<Avatar corviAvatar="dome" />);
    const second = render(<Avatar role="maker" />);
    expect(listen.mock.calls.filter(([type]) => type === 'visibilitychange')).toHaveLength(1);
    expect(hidden()).toBe(false);
    change('hidden');
    expect(hidden()).toBe(true);
    first.unmount();
    change('visible');
    expect(hidden()).toBe(false);
    change('hidden');
    second.unmount();
    expect(hidden()).toBe(false);
    change('hidden');
    expect(hidden()).toBe(false);

    visibility = 'hidden';
    render(<Avatar />);
    expect(hidden()).toBe(true);
    vi.restoreAllMocks();
  });
});

describe('presets', () => {
  it('never gives a new conversation a preset of the recent ones', () => {
    const recent = ['corvi', 'boxy', 'dome', 'telly'];
    const picks = new Set(Array.from({ length: 50 }, (_, i) => choosePreset(recent, () => (i % 5) / 5)));
    expect([...picks].sort()).toEqual(['bulb', 'hex', 'lens', 'phones', 'pill']);
    expect(AGENT_PRESETS).toContain(choosePreset([...AGENT_PRESETS]));
    expect(subagentRole('team:sub:flask')).toBe('flask');
  });
});
