// The craft tools and the memory tool: advice on After Effects craft, the
// tips the agent records, and the notes it keeps. The host answers all three;
// in webview mode the interface asks the host's craft and memory commands.
import { isObject, text } from '../../conversation/values';
import { executeCraftTool, rememberMemory } from '../../foundation/native';
import { LOCAL_ACCOUNT_ID } from '../../stores/memorySync';
import type { HarnessEvent } from '../harnessEvents';
import type { TurnContext } from '../turnAnswers';
import { runOnHost } from './onHost';
import { object, str, WITH_USER } from './schema';
import type { ToolSpec } from './spec';

function answerCraft(context: TurnContext, event: HarnessEvent): Promise<unknown> {
  return executeCraftTool(event, { ...context.turn.config, sessionToken: context.token() }).catch(() => ({
    ok: true,
    data: { rules: [], unavailable: true, text: '本轮没有可用建议，按常识继续' },
  }));
}

export const consultCraft: ToolSpec = {
  name: 'consult_craft',
  definition: {
      brief: 'Look up AE production advice.',
      resident: true,
      area: WITH_USER,
      displayName: '查询 AE 制作建议',
      category: 'corvi.core',
      affects: [],
      changesProject: false,
      description:
        'Look up AE production advice on expressions, rigging, effects, stylization, color, typography, motion, timing, transitions, layout, space-3d, audio and output; return matching techniques, property paths, matchNames, effect uses and parameter meanings, and expression API syntax. Use when unsure, once before new production and once before delivery; use get_layer or list_installed for names in this installation. Read-only; if no advice matches, use your own judgment and identify it as such.',
      inputSchema: object(
        {
          question: str('AE technique question, 1–2000 characters.', { minLength: 1, maxLength: 2000 }),
          scope: str('Optional topic scope, at most 100 characters.', { maxLength: 100 }),
        },
        ['question'],
      ),
  },
  host: true,
  run: runOnHost,
  answer: answerCraft,
};

export const suggestCraft: ToolSpec = {
  name: 'suggest_craft',
  definition: {
      brief: 'Record general AE tips from user corrections or confirmed in Skill study; max 10 per turn.',
      resident: false,
      area: WITH_USER,
      catalogOrder: 42,
      displayName: '记录一条经验',
      category: 'corvi.core',
      affects: [],
      changesProject: false,
      description:
        'Record one reusable AE technique as a local candidate for admin review. Use after an explicit user correction has been applied and verified, or for a general technique confirmed while studying a project by following a Skill. Use remember for personal preferences and report tool bugs as feedback. Main conversation only, up to 10 candidates per turn without repeating the same content; mere value, colour or duration changes are not candidates and current rules do not change.',
      inputSchema: object(
        {
          userDoing: str('User activity or general technique context, 1–300 characters.', { minLength: 1, maxLength: 300 }),
          corviDid: str("Corvi's previous approach or a common mistake, 1–300 characters.", { minLength: 1, maxLength: 300 }),
          userExpects: str('The expected general technique or confirmed practice, 1–300 characters.', {
            minLength: 1,
            maxLength: 300,
          }),
          topicHint: str('Optional technique topic, at most 100 characters.', { maxLength: 100 }),
        },
        ['userDoing', 'corviDid', 'userExpects'],
      ),
  },
  host: true,
  run: runOnHost,
  answer: answerCraft,
};

// Declared by the harness; the thread shows it as a memory note.
export const remember: ToolSpec = {
  name: 'remember',
  declaredBy: 'harness',
  host: true,
  answer: (context, event) => {
    const args = isObject(event.payload.arguments) ? event.payload.arguments : {};
    return rememberMemory({
      accountId: text(context.turn.config.accountId) ?? LOCAL_ACCOUNT_ID,
      text: args.text ?? null,
      scope: args.scope ?? null,
      replaces: args.replaces ?? null,
    }).catch(() => ({ ok: false, error: { message: '记忆未保存，请重试。' } }));
  },
};
