// The rules of the question cards: the default title, options that ask for
// free text, option letters and the answer of a question with several items.
import type { QuestionItem } from '../conversation/model';

const DEFAULT_TITLE = /^corvi needs (more )?(input|information)[.!…]?$/i;
const FREE_TEXT_CHINESE = /修改|其他|其它|补充/;
const FREE_TEXT_WORD = /\b(revise|revision|other|additional|custom|specify)\b/i;

export const SKIPPED_ANSWER = 'Skipped';

// The title, unless it is blank or says only that input is needed; then the fallback.
export function questionTitle(title: string | undefined, fallback: string): string {
  const trimmed = (title ?? '').trim();
  return !trimmed || DEFAULT_TITLE.test(trimmed) ? fallback : trimmed;
}

// An option whose label asks the user to write the answer.
export const asksFreeText = (label: string) => FREE_TEXT_CHINESE.test(label) || FREE_TEXT_WORD.test(label);

export const optionLetter = (index: number) => String.fromCharCode(65 + (index % 26));

// One line per item: its id, ": " and the answer.
export function itemsAnswer(items: readonly QuestionItem[], answers: readonly string[]): string {
  return items.map((item, index) => `${item.id}: ${answers[index] ?? ''}`).join('\n');
}
