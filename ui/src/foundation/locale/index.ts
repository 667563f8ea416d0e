export * from './preference';
export * from './store';
export * from './translate';
