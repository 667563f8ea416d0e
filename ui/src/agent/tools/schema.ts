// The pieces the interface-run tools' definitions are written with: the JSON
// schema shapes and the catalogue areas.
import type { JsonObject } from '../../conversation/values';

export type Schema = JsonObject;

export const WITH_USER = 'Working with the user';
export const ASSETS = 'Assets and generation';

export const str = (description?: string, limits: JsonObject = {}): Schema => ({
  type: 'string',
  ...limits,
  ...(description !== undefined ? { description } : {}),
});
export const oneOf = (values: string[], description?: string, extra: JsonObject = {}): Schema =>
  str(description, { enum: values, ...extra });
export const int = (minimum: number, maximum: number, description: string, extra: JsonObject = {}): Schema => ({
  type: 'integer',
  minimum,
  maximum,
  ...extra,
  description,
});
export const bool = (description: string, extra: JsonObject = {}): Schema => ({ type: 'boolean', ...extra, description });
export const list = (items: Schema, description?: string, limits: JsonObject = {}): Schema => ({
  type: 'array',
  items,
  ...limits,
  ...(description !== undefined ? { description } : {}),
});
export const object = (properties: Record<string, Schema>, required: string[] = [], description?: string): Schema => ({
  type: 'object',
  properties,
  ...(required.length > 0 ? { required } : {}),
  additionalProperties: false,
  ...(description !== undefined ? { description } : {}),
});

export const SIZES = ['square', 'landscape_4_3', 'landscape_16_9', 'portrait_4_3', 'portrait_16_9'];
