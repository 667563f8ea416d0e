// The Skill runner: an installed script Skill run on the host, its answer
// checked against a live After Effects readback.
import { asObject, isObject, type JsonObject, text } from '../../conversation/values';
import { normaliseToolResult } from '../../conversation/toolResults';
import { runOnHost, type ToolEnvelope } from './onHost';
import { object, str, WITH_USER } from './schema';
import type { ToolSpec } from './spec';

function verifySkillReadback(envelope: ToolEnvelope): ToolEnvelope {
  if (!envelope.ok) return envelope;
  const evidence = asObject(envelope.evidence) ?? {};
  const mismatch = (message: string, extra: JsonObject = {}) => ({
    ...envelope,
    ok: false,
    summary: 'The Skill runner finished, but Corvi could not verify its mutation in the exact AE target.',
    error: {
      code: 'SKILL_READBACK_MISMATCH',
      message,
      hint: 'Read the exact target identity, then rerun or recover without repeating an already-confirmed mutation.',
      classification: 'recoverable' as const,
      details: { received: null, expected: null, candidates: [], issues: [], example: null },
    },
    evidence: { ...evidence, ...extra, verified: false },
  });
  const tool = text(evidence.readbackTool);
  if (!tool || !isObject(evidence.readbackArguments) || evidence.result === undefined) {
    return mismatch('Skill execution returned no live AE readback result.');
  }
  const readback = normaliseToolResult(tool, evidence.result);
  if (!readback.ok) return mismatch('Skill execution readback did not return explicit ok=true.');
  const data = asObject(readback.data) ?? {};
  const expected = text(evidence.readbackArguments.compName);
  const actual =
    text(asObject(data.comp)?.name) ?? text(data.compName) ?? text(data.activeCompName) ?? text(data.selectedCompName);
  const names = { expectedCompName: expected ?? null, actualCompName: actual ?? null, normalizedResult: readback };
  if (!expected || expected !== actual) {
    return mismatch('Skill live readback did not match the exact composition identity returned by the runner.', names);
  }
  return { ...envelope, evidence: { ...evidence, verified: true, ...names } };
}

export const runSkill: ToolSpec = {
  name: 'corvi_run_skill',
  definition: {
      brief: "Run a script Skill's installed runner.",
      resident: false,
      area: WITH_USER,
      catalogOrder: 44,
      displayName: 'Run Skill',
      category: 'corvi.skill',
      affects: ['skills', 'ae.edit'],
      changesProject: true,
      summaryTemplate: 'Executed an installed Skill and verified live AE state.',
      description:
        'Run an installed script Skill’s exact runner and return live AE readback evidence. Use after loading its SKILL.md with Skill; use execute_raw_jsx for one-off scripts. Select installed name and task parameters from the Skill; Corvi resolves the installed version and runs the complete script without exposing runner source.',
      inputSchema: object(
        {
          name: str('Installed Skill name from the available-Skills list.'),
          parameters: {
            type: 'object',
            additionalProperties: true,
            description: 'Task-specific parameters described by the selected SKILL.md.',
          },
        },
        ['name'],
      ),
  },
  host: true,
  run: (call, context) => runOnHost(call, context, verifySkillReadback),
};
