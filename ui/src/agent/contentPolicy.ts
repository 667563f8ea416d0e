// What a Dock button may not contain: outside resources, file, network and
// system calls, project saving or rendering, original project ids and
// secrets. The text may be 64 KiB of agent-written code, so every pattern is
// linear: no quantified group holds another quantifier, and each repeat is
// anchored by a literal before it.
import { argumentError } from './dockErrors';

export interface PolicyRule {
  rule: string;
  hint: string;
  patterns: RegExp[];
}

const KEY_PREFIXES = 'sk-|sk_live_|sk_test_|rk_live_|ghp_|gho_|ghu_|ghs_|ghr_|github_pat_|glpat-|xox[abprs]-|AKIA|ASIA|AIza';

export const CONTENT_POLICY: PolicyRule[] = [
  {
    rule: 'external_resource',
    hint: 'Remove URLs, absolute paths and Corvi directory references; use the current selection.',
    patterns: [
      /\b(?:https?|file|ftp|wss?):\/\//i,
      /\bwww\.[a-z0-9]/i,
      /["'`]\/\S/,
      /["'`][a-z]:[\\/]/i,
      /["'`]\\\\/,
      /\.corvi-files/i,
    ],
  },
  {
    rule: 'forbidden_api',
    hint: 'Remove file, network and system API calls; use self-contained AE operations.',
    patterns: [
      /\b(?:File|Folder|Socket|BridgeTalk|XMLHttpRequest|fetch)\s*\(/i,
      /\b(?:File|Folder)\s*\.\s*(?:openDialog|saveDialog|selectDialog|openDlg|saveDlg|selectDlg|current|desktop|myDocuments|temp|userData|appData|startup|fs)\b/i,
      /\b(?:callSystem|evalFile|getenv)\s*\(/i,
    ],
  },
  {
    rule: 'project_io',
    hint: 'Remove project saving and render execution from the button.',
    patterns: [/\bproject\s*\.\s*(?:save|saveWithDialog)\s*\(/i, /\brenderQueue\s*\.\s*render\s*\(/i],
  },
  {
    rule: 'project_id',
    hint: 'Replace original project IDs with the active composition, selection or relative references.',
    patterns: [/\b(?:itemByID|layerByID)\s*\(/i, /\b(?:compId|layerId|itemId)["']?\s*[:=]\s*-?\d/i],
  },
  {
    rule: 'secret',
    hint: 'Remove credentials and secrets before saving the button.',
    patterns: [
      /\b(?:token|api[_ -]?key|password|secret)["']?\s*[:=]/i,
      /\bBearer\s+\w/i,
      new RegExp(`\\b(?:${KEY_PREFIXES})[A-Za-z0-9_-]{12}`, 'i'),
      /-----BEGIN [A-Z ]{0,40}PRIVATE KEY-----/i,
    ],
  },
];

// Throws the field's argument error for the first rule the text breaks.
export function checkContentPolicy(field: string, value: string): void {
  for (const { rule, hint, patterns } of CONTENT_POLICY) {
    if (patterns.some((pattern) => pattern.test(value))) throw argumentError(field, rule, hint);
  }
}
