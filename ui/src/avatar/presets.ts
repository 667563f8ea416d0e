// The drawn faces: nine presets for the agent of a conversation, seven roles
// for subagents. Shapes are in units of a 96 × 96 view box.

export const AGENT_PRESETS = ['corvi', 'boxy', 'dome', 'telly', 'pill', 'hex', 'phones', 'bulb', 'lens'] as const;
export const SUBAGENT_ROLES = ['director', 'maker', 'editor', 'reader', 'learner', 'flower', 'flask'] as const;

export type AgentPreset = (typeof AGENT_PRESETS)[number];
export type SubagentRole = (typeof SUBAGENT_ROLES)[number];

export const INK = '#101114';

export function agentPreset(value: unknown): AgentPreset {
  return AGENT_PRESETS.includes(value as AgentPreset) ? (value as AgentPreset) : 'corvi';
}

// The role is the last ":"-separated segment of the agent type.
export function subagentRole(value: unknown): SubagentRole {
  const role = typeof value === 'string' ? value.split(':').pop() : undefined;
  return SUBAGENT_ROLES.includes(role as SubagentRole) ? (role as SubagentRole) : 'flower';
}

// A preset for a new conversation, never one of those in use.
export function choosePreset(inUse: readonly string[], random: () => number = Math.random): AgentPreset {
  const free = AGENT_PRESETS.filter((preset) => !inUse.includes(preset));
  const pool = free.length > 0 ? free : AGENT_PRESETS;
  return pool[Math.floor(random() * pool.length)] ?? 'corvi';
}

export interface RoleDrawing {
  colour: string;
  body: string;
  eyes: string;
  mouth: string;
}

export const ROLES: Record<SubagentRole, RoleDrawing> = {
  director: { colour: '#FF985D', body: 'M26 18H70L98 112H-4Z', eyes: 'M35 47h7m13 0h7', mouth: 'M43 62h12' },
  maker: { colour: '#F3D45C', body: 'M-10 7 73 24 94 112H-10Z', eyes: 'M32 39l5 4m15 4 5 4', mouth: 'M34 56q2 8 10 7' },
  editor: {
    colour: '#93D5A3',
    body: 'M-12 115C-9 83 20 78 48 79 63 80 64 69 49 69 8 69-4 49 2 28 8 4 42 3 49 25 55 43 46 44 70 44 105 43 117 80 100 105 84 128 17 133-12 115Z',
    eyes: 'M17 32v2m17 0v2',
    mouth: 'M20 43q6 6 12-1',
  },
  reader: {
    colour: '#80B9F4',
    body: 'M-14 72 11 56 7 32 28 35 35 16 48 30 65 10 80 30 103 18 99 112H-7Z',
    eyes: 'M36 49q3 4 6 0m10 0q3 4 6 0',
    mouth: 'M42 65q6 5 12 0Z',
  },
  learner: {
    colour: '#BEAAF0',
    body: 'M-8 69C-10 46 13 37 25 42 9 7 38 0 50 29 74 11 99 33 82 51 111 54 111 86 81 90L88 114H8L17 88C0 92-10 82-8 69Z',
    eyes: 'M30 50q4-4 8 0m13-4q4-4 8 0',
    mouth: 'M39 63q7 8 14-2',
  },
  flower: {
    colour: '#F1A77F',
    body: 'M-15 109-6 73C-22 52-1 38 18 57-4 21 19 13 32 42 23 2 53 0 54 38 68 6 91 20 74 48 99 26 117 51 89 67L109 80 91 114Z',
    eyes: 'M37 57v1m19-1v1',
    mouth: 'M39 69q0 9 8 2 8 7 8-2',
  },
  flask: { colour: '#70CEC8', body: 'M32 12H64V30L101 82 108 112H-12L-5 82 32 30Z', eyes: 'M35 48l7 2m13 0 7-2', mouth: 'M42 65l6-4 6 4' },
};
