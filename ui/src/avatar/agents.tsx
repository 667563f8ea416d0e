// The agent presets' drawings. Eyes and mouth use the face line style unless
// a part says otherwise.
import type { ReactNode } from 'react';
import { type AgentPreset, INK } from './presets';

export interface AgentDrawing {
  colour: string;
  figure: (colour: string) => ReactNode;
  eyes: (colour: string) => ReactNode;
  mouth: string;
  // Idle motion of the whole figure; presets that move one part carry the
  // class on that part instead.
  motion?: string;
}

const line = (d: string) => <path d={d} />;

export const AGENTS: Record<AgentPreset, AgentDrawing> = {
  corvi: {
    colour: '#FF985D',
    motion: 'corvi-robot-breathe',
    figure: (c) => <path d="M26 18H70L98 112H-4Z" fill={c} />,
    eyes: () => line('M35 47h7m13 0h7'),
    mouth: 'M43 62h12',
  },
  boxy: {
    colour: '#F3D45C',
    figure: (c) => (
      <>
        <g className="corvi-robot-antenna">
          <path d="M48 36V20" stroke={c} strokeWidth={4} strokeLinecap="round" />
          <circle cx={48} cy={17} r={5} fill={c} />
        </g>
        <rect x={22} y={34} width={52} height={80} rx={9} fill={c} />
      </>
    ),
    eyes: () => line('M36 56h6m12 0h6'),
    mouth: 'M42 70h12',
  },
  dome: {
    colour: '#80B9F4',
    figure: (c) => (
      <>
        <path d="M10 112V62a38 38 0 0 1 76 0v50Z" fill={c} />
        <rect x={24} y={50} width={48} height={14} rx={7} fill={INK} />
      </>
    ),
    eyes: (c) => <circle className="corvi-robot-scan" cx={36} cy={57} r={3.5} fill={c} stroke="none" />,
    mouth: 'M42 76h12',
  },
  telly: {
    colour: '#93D5A3',
    motion: 'corvi-robot-bounce',
    figure: (c) => (
      <>
        <path d="M36 30 27 15M60 30l9-15" stroke={c} strokeWidth={3.5} strokeLinecap="round" fill="none" />
        <circle cx={26} cy={14} r={3.5} fill={c} />
        <circle cx={70} cy={14} r={3.5} fill={c} />
        <rect x={38} y={80} width={20} height={40} fill={c} />
        <rect x={16} y={28} width={64} height={54} rx={11} fill={c} />
      </>
    ),
    eyes: () => line('M38 51v3m20-3v3'),
    mouth: 'M42 64q6 5 12 0',
  },
  pill: {
    colour: '#BEAAF0',
    motion: 'corvi-robot-sway',
    figure: (c) => <rect x={24} y={14} width={48} height={110} rx={24} fill={c} />,
    eyes: () => line('M34 46q4-5 8 0m12 0q4-5 8 0'),
    mouth: 'M42 60q6 6 12 0',
  },
  hex: {
    colour: '#70CEC8',
    motion: 'corvi-robot-turn',
    figure: (c) => <path d="M48 12 84 32V72L48 92 12 72V32Z" fill={c} />,
    eyes: () => line('M35 49h7m12 0h7'),
    mouth: 'M39 63l4.5 3 4.5-3 4.5 3 4.5-3',
  },
  phones: {
    colour: '#F1A77F',
    motion: 'corvi-robot-bob',
    figure: (c) => (
      <>
        <rect x={22} y={78} width={52} height={40} rx={10} fill={c} />
        <circle cx={48} cy={52} r={28} fill={c} />
        <path d="M16 54a32 32 0 0 1 64 0" stroke={INK} strokeWidth={4} fill="none" />
        <rect x={11} y={44} width={11} height={22} rx={5} fill={INK} />
        <rect x={74} y={44} width={11} height={22} rx={5} fill={INK} />
      </>
    ),
    eyes: () => line('M36 52q3 3 6 0m12 0q3 3 6 0'),
    mouth: 'M42 64q6 5 12 0',
  },
  bulb: {
    colour: '#F4A3C4',
    figure: (c) => (
      <>
        <circle className="corvi-robot-glow" cx={48} cy={42} r={36} fill={c} opacity={0.2} />
        <circle cx={48} cy={42} r={26} fill={c} />
        <rect x={35} y={62} width={26} height={14} rx={3} fill={c} />
        <rect x={37} y={78} width={22} height={40} rx={3} fill={c} />
        <path d="M38 84h20M38 92h20" stroke={INK} strokeWidth={2.5} strokeLinecap="round" />
      </>
    ),
    eyes: () => line('M40 40v3m16-3v3'),
    mouth: 'M44 52h8',
  },
  lens: {
    colour: '#E3DCCB',
    figure: (c) => (
      <>
        <rect x={14} y={28} width={68} height={90} rx={15} fill={c} />
        <circle cx={48} cy={58} r={17} stroke={INK} strokeWidth={3.5} fill="none" />
        <circle className="corvi-robot-rec" cx={71} cy={39} r={3.5} fill="#FF6B5E" />
      </>
    ),
    eyes: () => <circle className="corvi-robot-focus" cx={48} cy={58} r={7} fill={INK} stroke="none" />,
    mouth: 'M42 86h12',
  },
};
