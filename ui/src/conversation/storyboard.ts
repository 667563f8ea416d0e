// The storyboard a question may carry for its card. It comes from the agent,
// so every field is bounded; a storyboard that fails any check is dropped whole.
import { isObject, type JsonObject } from './values';

const FORMATS = ['svg', 'jpeg', 'png'];
const STAGES = ['line-art', 'styleframe'];
const DETAIL_LEVELS = ['rough', 'standard', 'detailed'];
const ROLES = ['TITLE', 'MEDIA', 'RIG'];
const COLOUR = /^#[0-9a-f]{6}$/i;
const PLAN_HASH = /^[0-9a-f]{64}$/;
const SHOT_PATH = /^(shots\/[a-z0-9-]+\.svg|styleframes\/[a-z0-9-]+\.png)$/;

const boundedText = (value: unknown, max: number): value is string => typeof value === 'string' && value.length <= max;
const optionalText = (value: unknown, max: number) => value === undefined || boundedText(value, max);
const intIn = (value: unknown, min: number, max: number): value is number =>
  Number.isInteger(value) && (value as number) >= min && (value as number) <= max;
const oneOf = (value: unknown, allowed: readonly string[]) => typeof value === 'string' && allowed.includes(value);
const listOf = (value: unknown, min: number, max: number, valid: (item: JsonObject) => boolean) =>
  Array.isArray(value) &&
  value.length >= min &&
  value.length <= max &&
  value.every((item) => isObject(item) && valid(item));

function validComposition(board: JsonObject): boolean {
  const comp = board.comp;
  if (!isObject(comp)) return false;
  const { width, height, fps, durationFrames } = comp;
  if (!intIn(width, 1, 16384) || !intIn(height, 1, 16384)) return false;
  if (typeof fps !== 'number' || !(fps >= 1 && fps <= 120)) return false;
  if (!intIn(durationFrames, 1, 1_000_000)) return false;
  const palette = board.palette;
  if (!Array.isArray(palette) || palette.length < 1 || palette.length > 12) return false;
  if (!palette.every((colour) => typeof colour === 'string' && COLOUR.test(colour))) return false;
  const beatValid = (beat: JsonObject) =>
    intIn(beat.start, 0, durationFrames) &&
    intIn(beat.end, 1, durationFrames) &&
    (beat.start as number) < (beat.end as number) &&
    boundedText(beat.action, 1000);
  if (!listOf(board.beats, 1, 100, beatValid)) return false;
  const elementValid = (element: JsonObject) => oneOf(element.role, ROLES) && boundedText(element.name, 120);
  return board.elements === undefined || listOf(board.elements, 1, 200, elementValid);
}

function validKeyShot(shot: JsonObject): boolean {
  if (!boundedText(shot.description, 1000)) return false;
  if (typeof shot.imagePath !== 'string' || !SHOT_PATH.test(shot.imagePath)) return false;
  const reconstructionValid = (step: JsonObject) =>
    boundedText(step.effect, 1000) && boundedText(step.implementation, 1000);
  return shot.aeReconstruction === undefined || listOf(shot.aeReconstruction, 0, 30, reconstructionValid);
}

export function validateStoryboard(value: unknown): JsonObject | undefined {
  if (!isObject(value)) return undefined;
  const board = value;
  if (!boundedText(board.directory, 4096) || !boundedText(board.title, 1000)) return undefined;
  if (typeof board.planHash !== 'string' || !PLAN_HASH.test(board.planHash)) return undefined;
  if (!optionalText(board.image, 700_000) || !oneOf(board.format, FORMATS)) return undefined;
  if (board.stage !== undefined && !oneOf(board.stage, STAGES)) return undefined;
  const composed = ['comp', 'palette', 'beats', 'elements'].some((field) => board[field] !== undefined);
  if (composed && !validComposition(board)) return undefined;
  if (board.detailLevel !== undefined && !oneOf(board.detailLevel, DETAIL_LEVELS)) return undefined;
  if (board.keyShots !== undefined && !listOf(board.keyShots, 0, 100, validKeyShot)) return undefined;
  return { ...board, image: board.image ?? '' };
}
