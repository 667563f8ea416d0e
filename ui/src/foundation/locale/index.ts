export * from './preference';
export * from './translate';
